// The pinned llama.cpp tree's own chat templates through the plugin's chat
// code, without a model: each family renders tools and a tool round trip,
// defines the grammar a required call needs, and parses known model output,
// whole and piece by piece, into the expected content, reasoning and calls,
// the streamed deltas adding up to the answer.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/chat_stream.hpp"
#include "templates/tool_templates.hpp"

namespace {

using kavio::llama_plugin::ChatStream;
using kavio::llama_plugin::JinjaOutcome;
using kavio::llama_plugin::TemplateSources;
using kavio::llama_plugin::ToolTemplates;
using nlohmann::json;

// Serves both as the expected call in the table and as the record of a streamed call. In the
// second use the arguments grow delta by delta and the id is whatever the first delta carried.
struct Call {
    std::string name;
    std::string arguments;  // JSON, compared as JSON
    std::string id;         // "" = one the plugin makes
};

struct Family {
    const char* name;
    const char* file;  // under models/templates/
    // No model is loaded that could supply the special tokens, so each row brings its own for
    // compile() to hand to the template.
    const char* bos;
    const char* eos;
    // When false, inputs_for() passes no tools and the rendering test expects takes_tools() to say
    // the same.
    bool tools;         // the template describes tools
    // Starts exactly where the rendered prompt stops, so whatever the prompt already opened is
    // absent. The DeepSeek row begins inside the reasoning and shows only the closing tag, and the
    // Functionary row begins with the bare function name.
    const char* output; // what the model writes after the rendered prompt
    const char* content;
    const char* reasoning;
    // An empty list also changes the finish reason that expect_answer() wants: "eos" instead of
    // "tool_calls".
    std::vector<Call> calls;
};

const char* const kTools = R"([{"type": "function", "function": {"name": "get_weather",
    "description": "Current weather of a city",
    "parameters": {"type": "object", "properties": {"city": {"type": "string", "enum": ["Paris", "Oslo"]}},
                   "required": ["city"]}}}])";

const std::vector<Family>& families() {
    // A local static is built on first use, so the table is ready whenever the parameterised suite
    // asks for it. In the DeepSeek row the literals are split after some hex escapes because a
    // following "b" or "e" would otherwise be read as further hex digits.
    static const std::vector<Family> all = {
        {"llama_3_1", "meta-llama-Llama-3.1-8B-Instruct.jinja", "<|begin_of_text|>", "<|eot_id|>", true,
         R"({"name": "get_weather", "parameters": {"city": "Paris"}})", "", "",
         {{"get_weather", R"({"city": "Paris"})", ""}}},
        {"llama_3_2", "meta-llama-Llama-3.2-3B-Instruct.jinja", "<|begin_of_text|>", "<|eot_id|>", true,
         R"({"name": "get_weather", "parameters": {"city": "Oslo"}})", "", "",
         {{"get_weather", R"({"city": "Oslo"})", ""}}},
        {"qwen_2_5", "Qwen-Qwen2.5-7B-Instruct.jinja", "", "<|im_end|>", true,
         "Let me look.\n<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call>",
         "Let me look.\n", "", {{"get_weather", R"({"city": "Paris"})", ""}}},
        {"qwen_3", "Qwen-Qwen3-0.6B.jinja", "", "<|im_end|>", true,
         "<think>\nThe user wants Oslo.\n</think>\n\n<tool_call>\n{\"name\": \"get_weather\", \"arguments\": "
         "{\"city\": \"Oslo\"}}\n</tool_call>",
         "", "The user wants Oslo.", {{"get_weather", R"({"city": "Oslo"})", ""}}},
        {"hermes_2_pro", "NousResearch-Hermes-2-Pro-Llama-3-8B-tool_use.jinja", "<|begin_of_text|>", "<|im_end|>",
         true, "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}</tool_call>", "", "",
         {{"get_weather", R"({"city": "Paris"})", ""}}},
        {"mistral_nemo", "mistralai-Mistral-Nemo-Instruct-2407.jinja", "<s>", "</s>", true,
         R"([TOOL_CALLS][{"name": "get_weather", "arguments": {"city": "Paris"}, "id": "abcDEF123"}])", "", "",
         {{"get_weather", R"({"city": "Paris"})", "abcDEF123"}}},
        {"functionary_v3_2", "meetkai-functionary-medium-v3.2.jinja", "<|begin_of_text|>", "<|eot_id|>", true,
         "get_weather\n{\"city\": \"Oslo\"}", "", "", {{"get_weather", R"({"city": "Oslo"})", ""}}},
        {"deepseek_r1", "deepseek-ai-DeepSeek-R1-Distill-Llama-8B.jinja", "<\xef\xbd\x9c" "begin\xe2\x96\x81of"
         "\xe2\x96\x81sentence\xef\xbd\x9c>", "<\xef\xbd\x9c" "end\xe2\x96\x81of\xe2\x96\x81sentence\xef\xbd\x9c>",
         false, "I'm\nthinking</think>It is sunny in Paris.", "It is sunny in Paris.", "I'm\nthinking", {}},
        {"command_r7b", "CohereForAI-c4ai-command-r7b-12-2024-tool_use.jinja", "<BOS_TOKEN>",
         "<|END_OF_TURN_TOKEN|>", true,
         "<|START_THINKING|>I'm\nthinking<|END_THINKING|><|START_ACTION|>[\n    {\"tool_call_id\": \"0\", "
         "\"tool_name\": \"get_weather\", \"parameters\": {\"city\": \"Paris\"}}\n]<|END_ACTION|>",
         "", "I'm\nthinking", {{"get_weather", R"({"city": "Paris"})", "0"}}},
        {"gpt_oss", "openai-gpt-oss-120b.jinja", "<|startoftext|>", "<|return|>", true,
         "<|channel|>analysis<|message|>Checking the weather.<|end|><|start|>assistant to=functions.get_weather"
         "<|channel|>commentary json<|message|>{\"city\": \"Oslo\"}",
         "", "Checking the weather.", {{"get_weather", R"({"city": "Oslo"})", ""}}},
    };
    return all;
}

std::string read_template(const char* file) {
    // Binary mode keeps the line ends as they are in the file, since newlines in a template are
    // part of what it renders.
    std::ifstream in(std::string(KAVIO_LLAMA_CPP_SOURCE) + "/models/templates/" + file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A failure is only recorded here, because a function that returns a value cannot use ASSERT.
// Callers therefore check the pointer before using it.
std::unique_ptr<ToolTemplates> compile(const Family& f) {
    TemplateSources sources;
    sources.default_source = read_template(f.file);
    sources.bos = f.bos;
    sources.eos = f.eos;
    std::unique_ptr<ToolTemplates> templates;
    const JinjaOutcome outcome = ToolTemplates::compile(sources, templates);
    EXPECT_EQ(outcome.status, 0) << outcome.text;
    return templates;
}

common_chat_templates_inputs inputs_for(const Family& f, const char* messages, common_chat_tool_choice choice) {
    common_chat_templates_inputs inputs;
    inputs.messages = common_chat_msgs_parse_oaicompat(common_json::parse(messages));
    if (f.tools) inputs.tools = common_chat_tools_parse_oaicompat(common_json::parse(kTools));
    // The requested choice counts only for families with tools. Asking for a required call from
    // the DeepSeek row is quietly turned into "auto", as there would be nothing to call.
    inputs.tool_choice = f.tools ? choice : COMMON_CHAT_TOOL_CHOICE_AUTO;
    // Puts the model's thinking into a field of its own, which is why the expected content in the
    // table holds no thinking tags.
    inputs.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
    return inputs;
}

const char* const kQuestion = R"([{"role": "user", "content": "What is the weather in Paris?"}])";

// What the deltas carried, put together.
struct Streamed {
    std::string content;
    std::string reasoning;
    std::vector<Call> calls;
};

// Receives the deltas of a ChatStream, with user_data pointing to the test's Streamed. It uses
// EXPECT throughout because ASSERT works only in functions that return void.
bool collect(const kavio_ChatDelta* d, void* user_data) {
    auto& s = *static_cast<Streamed*>(user_data);
    s.content += d->content;
    s.reasoning += d->reasoning_content;
    // A negative index marks a delta that carries only content or reasoning.
    if (d->tool_call_index >= 0) {
        // An index equal to the number of calls so far opens the next one, so calls have to arrive
        // as 0, 1, 2 and so on. If index 2 came while one call is known, it would be taken for a
        // continuation and at() below would throw.
        if (static_cast<size_t>(d->tool_call_index) == s.calls.size()) {
            EXPECT_STRNE(d->tool_name, "") << "a call's first delta names it";
            // Arguments start empty even if this delta has some, because the shared line below
            // appends them. Filling them in here too would count them twice.
            s.calls.push_back({d->tool_name, "", d->tool_call_id});
        } else {
            EXPECT_STREQ(d->tool_name, "") << "a name is sent once";
        }
        s.calls.at(static_cast<size_t>(d->tool_call_index)).arguments += d->tool_arguments;
    }
    return true;
}

// Call it last: the comparisons of both the answer and the streamed text read these buffers
// directly. The pointers in the struct are not reset, so it must not run twice on one answer.
void free_answer(kavio_ChatOutput& out) {
    free(out.content);
    free(out.reasoning_content);
    free(out.tool_calls);
    free(out.logprobs);
}

// A call's id: the model's, when the whole output is parsed at once (a
// streamed call is reported before a Mistral model writes its id), else 9
// letters and digits.
void expect_id(const Call& call, const char* id, bool whole) {
    // For the Mistral row a whole parse must give exactly "abcDEF123". In the streamed run that id
    // is accepted, and so is any made-up id of nine letters and digits. A row with an empty id
    // always takes the pattern check.
    if (!call.id.empty() && whole) {
        EXPECT_EQ(call.id, id);
    } else if (call.id.empty() || std::string(id) != call.id) {
        EXPECT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9]{9}"))) << id;
    }
}

// A failed ASSERT in here leaves only this function; the calling test goes on.
void expect_answer(const Family& f, const kavio_ChatOutput& out, bool whole) {
    EXPECT_STREQ(out.content, f.content);
    EXPECT_STREQ(out.reasoning_content, f.reasoning);
    // Has to be an ASSERT, since the loop indexes the output array by the expected count.
    ASSERT_EQ(out.tool_call_count, static_cast<int32_t>(f.calls.size()));
    for (size_t i = 0; i < f.calls.size(); ++i) {
        EXPECT_STREQ(out.tool_calls[i].name, f.calls[i].name.c_str());
        // Comparing parsed values ignores spacing and key order, so {"city":"Paris"} equals
        // {"city": "Paris"}.
        EXPECT_EQ(json::parse(out.tool_calls[i].arguments), json::parse(f.calls[i].arguments));
        expect_id(f.calls[i], out.tool_calls[i].id, whole);
    }
    // The tests hand "eos" to finish() in both cases; an answer with calls must have it replaced
    // by "tool_calls".
    EXPECT_STREQ(out.finish_reason, f.calls.empty() ? "eos" : "tool_calls");
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Family.
// Without it a failing case would be described by the raw bytes of the struct.
void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

class TemplateFamily : public ::testing::TestWithParam<Family> {};

TEST_P(TemplateFamily, RendersToolsAndARoundTrip) {
    const Family& f = GetParam();
    std::unique_ptr<ToolTemplates> templates = compile(f);
    ASSERT_TRUE(templates);
    // A template that describes no tools is told apart (the plugin refuses
    // tools for it, naming it).
    EXPECT_EQ(templates->takes_tools(), f.tools);

    // One object takes all three renderings, so each is checked before the next apply().
    common_chat_params params;
    JinjaOutcome outcome = templates->apply(inputs_for(f, kQuestion, COMMON_CHAT_TOOL_CHOICE_AUTO), params);
    ASSERT_EQ(outcome.status, 0) << outcome.text;
    if (f.tools) {
        // The question never mentions the function's name, so finding it shows that the tool
        // descriptions reached the prompt.
        EXPECT_NE(params.prompt.find("get_weather"), std::string::npos) << params.prompt;
    }
    EXPECT_NE(params.prompt.find("What is the weather in Paris?"), std::string::npos);
    EXPECT_FALSE(params.parser.empty());

    // A required call is constrained from the first token.
    outcome = templates->apply(inputs_for(f, kQuestion, COMMON_CHAT_TOOL_CHOICE_REQUIRED), params);
    ASSERT_EQ(outcome.status, 0) << outcome.text;
    // A lazy grammar waits for a trigger, and a model that never writes the trigger could answer
    // without a call. A required call therefore needs a grammar that is present and not lazy. The
    // row without calls was rendered with "auto" and is left out.
    if (!f.calls.empty()) {
        EXPECT_FALSE(params.grammar.empty());
        EXPECT_FALSE(params.grammar_lazy);
    }

    // The history of an agent: the call, its result, and the question again.
    const std::string id = f.calls.empty() || f.calls[0].id.empty() ? "abcDEF123" : f.calls[0].id;
    // The call and its result carry the same id so that a template can link them. The arguments
    // are a string that contains JSON, as in the OpenAI message format, and the content is null
    // because the assistant's turn is nothing but the call.
    const json history = {
        {{"role", "user"}, {"content", "What is the weather in Paris?"}},
        {{"role", "assistant"},
         {"content", nullptr},
         {"tool_calls",
          {{{"id", id},
            {"type", "function"},
            {"function", {{"name", "get_weather"}, {"arguments", R"({"city": "Paris"})"}}}}}}},
        {{"role", "tool"}, {"tool_call_id", id}, {"name", "get_weather"}, {"content", "sunny, 24 C"}},
    };
    outcome = templates->apply(inputs_for(f, history.dump().c_str(), COMMON_CHAT_TOOL_CHOICE_AUTO), params);
    ASSERT_EQ(outcome.status, 0) << outcome.text;
    // Only the tool's result contains this text, so a template that dropped the tool message would
    // fail here. The family without tools has to render it as well.
    EXPECT_NE(params.prompt.find("sunny, 24 C"), std::string::npos) << params.prompt;
}

TEST_P(TemplateFamily, ParsesKnownOutputWholeAndInPieces) {
    const Family& f = GetParam();
    std::unique_ptr<ToolTemplates> templates = compile(f);
    ASSERT_TRUE(templates);
    common_chat_params params;
    const common_chat_templates_inputs inputs = inputs_for(f, kQuestion, COMMON_CHAT_TOOL_CHOICE_AUTO);
    const JinjaOutcome outcome = templates->apply(inputs, params);
    ASSERT_EQ(outcome.status, 0) << outcome.text;
    // The streams below get a pointer to this object, so it is declared outside their scopes and
    // outlives them all.
    const common_chat_parser_params parser = kavio::llama_plugin::output_parser(params, inputs.reasoning_format, true);

    {
        // The enclosing block ends this trace, so the label does not stick to failures in the
        // piecewise runs.
        SCOPED_TRACE("whole");
        // Without a delta receiver only the final parse in finish() is tested.
        ChatStream stream(&parser, nullptr, nullptr, nullptr);
        kavio_ChatOutput out{};
        ASSERT_EQ(stream.finish(f.output, "eos", out), 0);
        expect_answer(f, out, true);
        free_answer(out);
    }
    const std::string output = f.output;
    // All three sizes are shorter than a tag such as "<tool_call>" with its 11 bytes, so tags are
    // always cut, and the different sizes cut them at different places.
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{7}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
        Streamed streamed;
        ChatStream stream(&parser, collect, &streamed, nullptr);
        kavio_TokenCallback callback = stream.token_callback();
        ASSERT_NE(callback, nullptr);
        for (size_t at = 0; at < output.size(); at += piece) {
            const std::string part = output.substr(at, piece);
            // The user data here is the stream, not the collector. The callback parses the text
            // received so far and the stream passes what is new to collect() with &streamed.
            ASSERT_TRUE(callback(part.c_str(), &stream));
            // What the partial output gave is never taken back.
            EXPECT_EQ(std::string(f.reasoning).find(streamed.reasoning), 0u) << streamed.reasoning;
        }
        kavio_ChatOutput out{};
        // Takes the complete output again, not just what followed the last piece, and makes the
        // final answer from it.
        ASSERT_EQ(stream.finish(output, "eos", out), 0);
        // Not "whole", because a streamed call may have been reported before the model wrote its
        // id.
        expect_answer(f, out, false);
        EXPECT_EQ(streamed.content, out.content);
        EXPECT_EQ(streamed.reasoning, out.reasoning_content);
        // Guards the loop below, which indexes both the streamed and the final calls.
        ASSERT_EQ(streamed.calls.size(), f.calls.size());
        for (size_t i = 0; i < streamed.calls.size(); ++i) {
            EXPECT_EQ(streamed.calls[i].name, out.tool_calls[i].name);
            EXPECT_EQ(streamed.calls[i].id, out.tool_calls[i].id);
            // Compared as text, unlike in expect_answer(): a client joins the fragments, so they
            // must add up to the final string byte for byte.
            EXPECT_EQ(streamed.calls[i].arguments, out.tool_calls[i].arguments);
        }
        free_answer(out);
    }
}

// GoogleTest allows only letters, digits and underscores in these names and wants them unique,
// hence spellings like "llama_3_1" in the table.
INSTANTIATE_TEST_SUITE_P(PinnedTemplates, TemplateFamily, ::testing::ValuesIn(families()),
                         [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

// A partial call is reported as far as it goes, its name whole: what a
// client sees while the model is still writing the arguments.
TEST(TemplatePartialOutput, CallArgumentsGrowWhileTheNameIsWhole) {
    // Index 2 has to remain the Qwen 2.5 row. A row inserted before it would send the <tool_call>
    // text below to another family's parser.
    const Family& qwen = families()[2];
    std::unique_ptr<ToolTemplates> templates = compile(qwen);
    ASSERT_TRUE(templates);
    common_chat_params params;
    const common_chat_templates_inputs inputs = inputs_for(qwen, kQuestion, COMMON_CHAT_TOOL_CHOICE_AUTO);
    ASSERT_EQ(templates->apply(inputs, params).status, 0);
    const common_chat_parser_params parser = kavio::llama_plugin::output_parser(params, inputs.reasoning_format, true);
    Streamed streamed;
    ChatStream stream(&parser, collect, &streamed, nullptr);
    // The cut falls inside the function's name. Reporting "get_wea" now would be wrong for good,
    // as a name is sent only once.
    stream.token_callback()("<tool_call>\n{\"name\": \"get_wea", &stream);
    EXPECT_TRUE(streamed.calls.empty()) << "no name before it is whole";
    // Completes the name and stops inside the value "Paris", so the arguments are not yet valid
    // JSON and can only be compared as text.
    stream.token_callback()("ther\", \"arguments\": {\"city\": \"Pa", &stream);
    ASSERT_EQ(streamed.calls.size(), 1u);
    EXPECT_EQ(streamed.calls[0].name, "get_weather");
    // rfind() with position 0 is a test for "starts with": the fragment must begin with what the
    // model wrote.
    EXPECT_EQ(streamed.calls[0].arguments.rfind("{\"city\": \"Pa", 0), 0u) << streamed.calls[0].arguments;
}

// Without a template's parser (a prompt used as it is) all text is content.
TEST(TemplatePartialOutput, RawPromptOutputIsContent) {
    Streamed streamed;
    // A null parser stands for a raw prompt. The text fed in looks like a call on purpose, to show
    // that it is not taken for one.
    ChatStream stream(nullptr, collect, &streamed, nullptr);
    stream.token_callback()("<tool_call>{}", &stream);
    kavio_ChatOutput out{};
    ASSERT_EQ(stream.finish("<tool_call>{}", "length", out), 0);
    EXPECT_STREQ(out.content, "<tool_call>{}");
    EXPECT_EQ(streamed.content, "<tool_call>{}");
    // With no call found, the given stop reason passes through unchanged.
    EXPECT_STREQ(out.finish_reason, "length");
    free_answer(out);
}

// llama.cpp's chat code renders a template many times on its own (to learn
// its format); every one of those renderings keeps the plugin's Jinja bounds.
TEST(ToolTemplateBounds, TheChatCodesRenderingsKeepThePluginsLimits) {
    struct Hostile {
        const char* source;
        const char* limit;
    };
    // Each template is meant to hit a different limit. The first asks for too long a range, the
    // second has an accepted range but loops too often, and the third would print only the seven
    // digits "3000000" while building a string of three million bytes on the way.
    const Hostile cases[] = {
        {"{% for i in range(2000000) %}x{% endfor %}", "range() would make more than"},
        {"{% for i in range(1000000) %}{% endfor %}", "units of work"},
        {"{{ ('x' * 3000000)|length }}", "bytes (the plugin's limit)"},
    };
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.source);
        TemplateSources sources;
        sources.default_source = c.source;
        std::unique_ptr<ToolTemplates> templates;
        JinjaOutcome outcome = ToolTemplates::compile(sources, templates);
        // The limit may already be met in compile(), where the chat code makes trial renderings,
        // or only in apply(). Either is accepted, and the templates are touched only if compiling
        // succeeded.
        if (outcome.status == 0) {
            common_chat_templates_inputs inputs;
            inputs.messages = common_chat_msgs_parse_oaicompat(common_json::parse(kQuestion));
            common_chat_params params;
            outcome = templates->apply(inputs, params);
        }
        EXPECT_NE(outcome.status, 0);
        // A non-zero status alone could come from an unrelated error; the text shows that the
        // intended limit stopped it.
        EXPECT_NE(outcome.text.find(c.limit), std::string::npos) << outcome.text;
    }
}

}  // namespace
