// Chat templates llama.cpp's built-in formats do not recognise, rendered with
// llama.cpp's Jinja engine: exact renderings, the template's own refusals,
// templates the engine cannot use, and the bounds on what a template may do.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bounded_child.hpp"
#include "jinja_chat.hpp"
#include "plugin_session.hpp"
#include "vlm_session.hpp"

namespace llama_e2e {
namespace {

using JinjaChatTemplate = VlmSession;

struct Rendered {
    int32_t status;
    std::string prompt;
};

Rendered render_chat(kavio_LLM* handle, const std::vector<kavio_ChatMessage>& messages,
                     bool add_generation_prompt) {
    kavio_LlmApplyChatTemplateInput input{};
    input.messages = messages.empty() ? nullptr : messages.data();
    input.message_count = static_cast<int32_t>(messages.size());
    input.add_generation_prompt = add_generation_prompt;
    kavio_LlmApplyChatTemplateOutput output{};
    Rendered rendered{kavio_llm_apply_chat_template(handle, &input, &output), ""};
    if (output.prompt != nullptr) rendered.prompt = output.prompt;
    kavio_free(output.prompt);
    return rendered;
}

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

const std::vector<kavio_ChatMessage> kConversation = {
    {"system", "Be brief."},
    {"user", "Hi"},
    {"assistant", "Hello"},
};
const std::string kConversationText = "## rules\nBe brief.\n## ask\nHi\n## reply\nHello</s>\n";

struct Case {
    const char* name;
    const char* model;
    const char* given;  // template text for the create record, or nullptr for the model's
    std::vector<kavio_ChatMessage> messages;
    bool add_generation_prompt;
    std::string expected;
};

// The oracle adds BOS when tokenizing, so the BOS text the template emits is
// dropped, as llama.cpp's server does; oracle_nobos keeps it.
TEST_F(JinjaChatTemplate, RendersTemplatesTheBuiltInFormatsDoNotKnow) {
    const std::vector<Case> cases = {
        {"with generation prompt", "oracle_jinja.gguf", nullptr, kConversation, true,
         kConversationText + "## reply\n"},
        {"without generation prompt", "oracle_jinja.gguf", nullptr, kConversation, false, kConversationText},
        {"no messages", "oracle_jinja.gguf", nullptr, {}, true, "## reply\n"},
        {"missing role and content", "oracle_jinja.gguf", nullptr, {{nullptr, "Hi"}, {"assistant", nullptr}}, false,
         "## ask\nHi\n## reply\n</s>\n"},
        {"vocabulary without BOS", "oracle_nobos.gguf", kavio::fixtures::kJinjaChatTemplate, kConversation, true,
         "<s>" + kConversationText + "## reply\n"},
        // Loops whose work is counted keep their meaning: a filter, a
        // conditional list, pairs, the loop record, else, a macro.
        {"loops and macros", "oracle_jinja.gguf",
         "{% macro say(m) %}[{{ m.role }}]{% endmacro %}"
         "{% for m in messages if m.role == 'user' %}{{ loop.index }}{{ say(m) }}{% endfor %}|"
         "{% for x in messages if messages else [] %}{{ x.content }}{% if not loop.last %},{% endif %}{% endfor %}|"
         "{% for k, v in {'a': 1}.items() %}{{ k }}={{ v }}{% endfor %}|"
         "{% for y in [] %}{% else %}none{% endfor %}",
         {{"user", "Hi"}, {"assistant", "Yo"}, {"user", "Bye"}}, false, "1[user]2[user]|Hi,Yo,Bye|a=1|none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kavio_LlmCreateInput input = create_input(fixture(c.model));
        input.chat_template = c.given;
        kavio_LLM* handle = nullptr;
        ASSERT_EQ(create(input, &handle), KAVIO_OK) << captured_text();
        // Twice: the template parsed at the first call is kept.
        for (int call = 0; call < 2; ++call) {
            const Rendered rendered = render_chat(handle, c.messages, c.add_generation_prompt);
            ASSERT_EQ(rendered.status, KAVIO_OK) << captured_text();
            EXPECT_EQ(rendered.prompt, c.expected);
        }
    }
}

struct Failure {
    const char* name;
    const char* model;
    std::string given;  // "" = the model's template
    std::vector<kavio_ChatMessage> messages;
    int32_t status;
    std::string log;    // the start of the error line
    std::string detail; // a part of the line after that start
};

const std::string kCannotUse =
    "llama_cpp: chat template is not supported: llama.cpp's built-in formats do not recognise it and its "
    "Jinja engine cannot use it: ";

TEST_F(JinjaChatTemplate, FailuresCarryTheirCodeAndTheEnginesMessage) {
    const std::vector<Failure> cases = {
        {"role the template raises for", "oracle_jinja.gguf", "", {{"user", "a"}, {"tool", "b"}},
         KAVIO_ERROR_INVALID_ARGUMENT, "llama_cpp: the chat template refuses these messages: no turn for the role tool",
         ""},
        {"template that does not parse", "oracle.gguf", "{% for %}", {{"user", "a"}}, KAVIO_ERROR_NOT_SUPPORTED,
         kCannotUse, "Unexpected token: %}"},
        {"unterminated string", "oracle.gguf", "{{ 'abc }}", {{"user", "a"}}, KAVIO_ERROR_NOT_SUPPORTED, kCannotUse,
         "lexer"},
        {"unknown filter when rendering", "oracle.gguf", "{{ messages | no_such_filter }}", {{"user", "a"}},
         KAVIO_ERROR_NOT_SUPPORTED, "llama_cpp: the chat template cannot be rendered: ", "no_such_filter"},
    };
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.name);
        kavio_LlmCreateInput input = create_input(fixture(c.model));
        input.chat_template = c.given.empty() ? nullptr : c.given.c_str();
        kavio_LLM* handle = nullptr;
        ASSERT_EQ(create(input, &handle), KAVIO_OK) << captured_text();
        clear_log();
        const Rendered rendered = render_chat(handle, c.messages, true);
        EXPECT_EQ(rendered.status, c.status);
        EXPECT_EQ(rendered.prompt, "");
        const std::string error = kavio_last_error_message();
        EXPECT_NE(error.find(c.log), std::string::npos) << error;
        EXPECT_NE(error.find(c.detail), std::string::npos) << error;
        const auto lines = lines_starting_with(c.log);
        ASSERT_EQ(lines.size(), 1u) << captured_text();
        EXPECT_EQ(lines[0].level, KAVIO_LOG_ERROR);
        EXPECT_NE(lines[0].message.find(c.detail), std::string::npos) << lines[0].message;
    }
}

struct Hostile {
    const char* name;
    std::string (*make)();
    int32_t status;
    std::string log;  // the whole error line
};

const std::string kCannotRender = "llama_cpp: the chat template cannot be rendered: ";

// The engine has no limits of its own. Before the bounds the nested
// templates and the macro that calls itself overflowed the stack, range()
// and the repeated content grew until memory ran out, and the nested loops
// ran for hours; each case runs in a bounded child. The engine's messages
// quote the template, so the lines are matched by their start and end.
TEST_F(JinjaChatTemplate, RefusesTemplatesPastTheBounds) {
    const std::vector<Hostile> cases = {
        {"template of 1 MiB + 1 byte", [] { return std::string(1024 * 1024 + 1, 'a'); }, KAVIO_ERROR_NOT_SUPPORTED,
         kCannotUse + "the template has 1048577 bytes, more than the Jinja limit of 1048576"},
        {"100000 nested brackets", [] { return "{{ " + repeat("(", 100000) + "1" + repeat(")", 100000) + " }}"; },
         KAVIO_ERROR_NOT_SUPPORTED,
         kCannotUse + "the template is refused: brackets and blocks nest deeper than 128 levels"},
        {"129 nested ifs", [] { return repeat("{% if true %}", 129) + "x" + repeat("{% endif %}", 129); },
         KAVIO_ERROR_NOT_SUPPORTED, kCannotUse + "the template is refused: blocks nest deeper than 128 levels"},
        {"50000 elifs", [] { return "{% if false %}" + repeat("{% elif false %}", 50000) + "{% endif %}"; },
         KAVIO_ERROR_NOT_SUPPORTED, kCannotUse + "the template is refused: blocks nest deeper than 128 levels"},
        {"100000 operators in a tag", [] { return "{{ 1" + repeat(" + 1", 100000) + " }}"; },
         KAVIO_ERROR_NOT_SUPPORTED, kCannotUse + "the template is refused: a tag holds more than 4096 tokens"},
        {"one loop over 2^20 items", [] { return std::string("{% for i in range(1048576) %}{% endfor %}"); },
         KAVIO_ERROR_NOT_SUPPORTED,
         "the template's loops and macro calls take more than 33554432 units of work (the plugin's limit)"},
        {"loops whose filter drops every item",
         [] {
             return std::string(
                 "{% for i in range(1024) %}{% for j in range(1048576) if j < 0 %}{% endfor %}{% endfor %}");
         },
         KAVIO_ERROR_NOT_SUPPORTED,
         "the template's loops and macro calls take more than 33554432 units of work (the plugin's limit)"},
        {"a loop of 2048 over 20000 variables in scope",
         [] {
             std::string t;
             for (int i = 0; i < 20000; ++i) t += "{% set v" + std::to_string(i) + " = 1 %}";
             return t + "{% for i in range(2048) %}{% endfor %}";
         },
         KAVIO_ERROR_NOT_SUPPORTED,
         "the template's loops and macro calls take more than 33554432 units of work (the plugin's limit)"},
        {"range of 2^40 values", [] { return std::string("{% for i in range(1099511627776) %}x{% endfor %}"); },
         KAVIO_ERROR_NOT_SUPPORTED, "range() would make more than 1048576 values (the plugin's limit)"},
        {"2^30 loop iterations",
         [] { return std::string("{% for i in range(1048576) %}{% for j in range(1024) %}{% endfor %}{% endfor %}"); },
         KAVIO_ERROR_NOT_SUPPORTED,
         "the template's loops and macro calls take more than 33554432 units of work (the plugin's limit)"},
        {"macro that calls itself", [] { return std::string("{% macro f() %}{{ f() }}{% endmacro %}{{ f() }}"); },
         KAVIO_ERROR_NOT_SUPPORTED, "macro calls nest deeper than 33554432 bytes of stack (the plugin's limit)"},
        // Strings that grow: one repetition, a repetition whose result is
        // only measured, and a string doubled 22 times (each one part per
        // byte in the engine). Before the byte limit they took 9 GB, 294 MB
        // and 551 MB.
        {"'x' * 100000000", [] { return std::string("{{ 'x' * 100000000 }}"); }, KAVIO_ERROR_NOT_SUPPORTED,
         "bytes (the plugin's limit)"},
        {"('x' * 3000000)|length", [] { return std::string("{{ ('x' * 3000000)|length }}"); },
         KAVIO_ERROR_NOT_SUPPORTED, "bytes (the plugin's limit)"},
        {"a string doubled 22 times",
         [] {
             return std::string("{% set ns = namespace(s='x') %}{% for i in range(22) %}{% set ns.s = ns.s ~ ns.s %}"
                                "{% endfor %}{{ ns.s|length }}");
         },
         KAVIO_ERROR_NOT_SUPPORTED, "bytes (the plugin's limit)"},
        {"a join of a long separator", [] { return std::string("{{ range(1000000)|join('y' * 100000) }}"); },
         KAVIO_ERROR_NOT_SUPPORTED, "bytes (the plugin's limit)"},
        {"a replace of every gap", [] { return std::string("{{ messages[0]['content']|replace('', 'z' * 100) }}"); },
         KAVIO_ERROR_NOT_SUPPORTED, "bytes (the plugin's limit)"},
        // Cheap units, slow iterations (each one measures the 1 MiB text):
        // the CPU time ends it within four seconds (longer in a sanitizer
        // build, whose bound is longer), long before the units run out.
        {"a 5000 x 5000 loop",
         [] {
             return std::string("{% for i in range(5000) %}{% for j in range(5000) %}"
                                "{% set n = messages[0]['content']|length %}{% endfor %}{% endfor %}");
         },
         KAVIO_ERROR_NOT_SUPPORTED, "ms of CPU time (the plugin's limit)"},
        {"rendering above 64 MiB",
         [] { return std::string("{% for i in range(65) %}{{ messages[0]['content'] }}{% endfor %}"); },
         KAVIO_ERROR_PROMPT_TOO_LONG,
         kCannotRender + "the rendered prompt has 68157440 bytes, more than the limit of 67108864"},
    };
    const std::string content(1024 * 1024, 'c');
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.make();
        kavio_LlmCreateInput input = create_input(fixture("oracle.gguf"));
        input.chat_template = text.c_str();
        kavio_LLM* handle = nullptr;
        ASSERT_EQ(create(input, &handle), KAVIO_OK) << captured_text();
        const bool engine_message = c.log.rfind("llama_cpp: ", 0) != 0;
        ChildLimits limits;
        limits.seconds = 300;
        limits.address_budget = 3ULL << 30;
        const ChildRun run = run_in_child(
            [&] {
                clear_log();
                const Rendered rendered = render_chat(handle, {{"user", content.c_str()}}, true);
                const auto fail = [](const char* why) { return std::string(why) + "\n" + captured_text(); };
                if (rendered.status != c.status) return fail("other status");
                const auto lines = lines_starting_with(engine_message ? kCannotRender : c.log);
                if (lines.size() != 1) return fail("no error line");
                const std::string& line = lines[0].message;
                const bool ends = line.size() >= c.log.size() &&
                                  line.compare(line.size() - c.log.size(), c.log.size(), c.log) == 0;
                return ends ? std::string("ok") : fail("other error line");
            },
            limits);
        EXPECT_TRUE(run.finished) << run.ending;
        EXPECT_EQ(run.output, "ok");
    }
}

// Every template llama.cpp ships renders, through the built-in formats or the
// Jinja engine, within the bounds, a chat of 301 turns too (the one that looks
// back over the chat at each turn takes under half the work limit there); a
// template may still refuse a system turn.
TEST_F(JinjaChatTemplate, RendersLlamaCppShippedTemplates) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(KAVIO_LLAMA_CPP_SOURCE "/models/templates")) {
        if (entry.path().extension() == ".jinja") files.push_back(entry.path());
    }
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        kavio_LlmCreateInput input = create_input(fixture("oracle.gguf"));
        const std::string path = file.string();
        input.chat_template_path = path.c_str();
        kavio_LLM* handle = nullptr;
        ASSERT_EQ(create(input, &handle), KAVIO_OK) << captured_text();
        clear_log();
        const Rendered rendered = render_chat(handle, {{"user", "Hi"}}, true);
        EXPECT_EQ(rendered.status, KAVIO_OK) << captured_text();
        if (rendered.status == KAVIO_OK) {
            EXPECT_NE(rendered.prompt.find("Hi"), std::string::npos) << rendered.prompt;
        }
        std::vector<kavio_ChatMessage> chat;
        for (int i = 0; i < 300; ++i) chat.push_back({i % 2 ? "assistant" : "user", "Hi there"});
        chat.push_back({"user", "Last"});
        const Rendered long_chat = render_chat(handle, chat, true);
        EXPECT_EQ(long_chat.status, KAVIO_OK) << captured_text();
    }
}

const std::string kImage = "<__media__><__kavio_image__>";
const std::string kAudio = "<__media__><__kavio_audio__>";

TEST_F(JinjaChatTemplate, VlmTypedMarkersPassThroughTheJinjaEngine) {
    kavio_VlmCreateInput input = vlm_input(fixture("oracle.gguf"), fixture("mmproj_both.gguf"));
    input.chat_template = kavio::fixtures::kJinjaChatTemplate;
    kavio_VLM* handle = nullptr;
    ASSERT_EQ(create_vlm(input, &handle), KAVIO_OK) << captured_text();
    const auto [status, prompt] =
        render(handle, {{"system", {{"text", "Look."}}},
                        {"user", {{"image"}, {"text", "and"}, {"audio"}}},
                        {"assistant", {{"text", "Seen"}}}});
    ASSERT_EQ(status, KAVIO_OK) << captured_text();
    EXPECT_EQ(prompt, "## rules\nLook.\n## ask\n" + kImage + "and" + kAudio + "\n## reply\nSeen</s>\n## reply\n");

    clear_log();
    EXPECT_EQ(render(handle, {{"tool", {{"text", "x"}}}}).first, KAVIO_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR,
                            "llama_cpp VLM: the chat template refuses these messages: no turn for the role tool"))
        << captured_text();
}

}  // namespace
}  // namespace llama_e2e
