#include "jinja_template.hpp"

#include <exception>
#include <new>
#include <utility>

#include <json.h>
#include <jinja/lexer.h>
#include <jinja/parser.h>
#include <jinja/runtime.h>

#include "jinja_shape.hpp"
#include "kavio/kavio.h"
#include "large_stack.hpp"

namespace kavio::llama_plugin {

struct JinjaTemplate::Parsed {
    std::string source;
    jinja::program program;
    bool typed_content = false;  // message content goes in as a list of typed parts
    JinjaVocabulary vocabulary;
};

namespace {

// The function each loop iteration and macro call starts with (a name no
// template uses).
constexpr const char* kStepFunction = "__kavio_step__";

// The engine's message on one line: its messages quote the template over
// several lines.
std::string one_line(const char* message) {
    std::string out;
    bool space = false;
    for (const char* p = message; *p != '\0'; ++p) {
        if (*p == '\n' || *p == '\r' || *p == '\t' || *p == ' ') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += *p;
    }
    return out;
}

// The message given to raise_exception(), which the engine prefixes with
// this and wraps in the place where it was raised; "" when message does not
// come from raise_exception().
std::string raised_message(const std::string& message) {
    static constexpr std::string_view kPrefix = "Jinja Exception: ";
    const size_t at = message.find(kPrefix);
    if (at == std::string::npos) return {};
    const size_t from = at + kPrefix.size();
    return message.substr(from, message.find('\n', from) - from);
}

// Runs work on the engine's thread; the outcome of work, or OUT_OF_MEMORY
// when the thread cannot be started. Exceptions become statuses there.
template <typename Work>
JinjaOutcome on_engine_thread(Work&& work) noexcept {
    JinjaOutcome outcome{KAVIO_ERROR_OUT_OF_MEMORY, "cannot start the template engine's thread"};
    const bool ran = run_on_large_stack([&]() noexcept {
        try {
            outcome = work();
        } catch (const std::bad_alloc&) {
            outcome = {KAVIO_ERROR_OUT_OF_MEMORY, "out of memory in the template engine"};
        } catch (const std::exception& e) {
            try {
                const std::string message = e.what();
                const std::string raised = raised_message(message);
                outcome = raised.empty() ? JinjaOutcome{KAVIO_ERROR_NOT_SUPPORTED, one_line(message.c_str())}
                                         : JinjaOutcome{KAVIO_ERROR_INVALID_ARGUMENT, raised};
            } catch (...) {
                outcome = {KAVIO_ERROR_OUT_OF_MEMORY, "out of memory in the template engine"};
            }
        } catch (...) {
            outcome = {KAVIO_ERROR_NOT_SUPPORTED, "the template engine failed"};
        }
    });
    if (!ran) return {KAVIO_ERROR_OUT_OF_MEMORY, "cannot start the template engine's thread"};
    return outcome;
}

// The engine's range() with kMaxJinjaRangeValues enforced before any value
// is made.
jinja::value bounded_range(const jinja::func_args& args) {
    const size_t count = args.count();
    if (count >= 1 && count <= 3) {
        int64_t start = 0, stop = 0, step = 1;
        const auto integer = [&](size_t i, int64_t& out) {
            const jinja::value v = args.get_pos(i);
            if (!jinja::is_val<jinja::value_int>(v)) return false;
            out = v->as_int();
            return true;
        };
        const bool plain = count == 1 ? integer(0, stop)
                                      : integer(0, start) && integer(1, stop) && (count < 3 || integer(2, step));
        if (plain && step != 0) {
            const long double span = step > 0 ? static_cast<long double>(stop) - start
                                              : static_cast<long double>(start) - stop;
            const long double values = span <= 0 ? 0 : span / (step > 0 ? step : -static_cast<long double>(step));
            if (values > kMaxJinjaRangeValues) {
                throw std::runtime_error("range() would make more than " + std::to_string(kMaxJinjaRangeValues) +
                                         " values (the plugin's limit)");
            }
        }
    }
    return jinja::global_builtins().at("range")(args);
}

// One message as the template sees it: content as text, or as one typed
// text part for a template that only takes those.
common_json message_json(const std::string& role, const std::string& content, bool typed) {
    common_json message = common_json::object();
    message["role"] = role;
    if (typed) {
        common_json part = common_json::object();
        part["type"] = std::string("text");
        part["text"] = content;
        common_json parts = common_json::array();
        parts.push_back(std::move(part));
        message["content"] = std::move(parts);
    } else {
        message["content"] = content;
    }
    return message;
}

// Runs the template on the messages, as llama.cpp's server does, with
// range() bounded; the engine's exceptions pass through.
std::string execute(const JinjaTemplate::Parsed& p, common_json messages, bool add_generation_prompt) {
    common_json globals = common_json::object();
    globals["messages"] = std::move(messages);
    globals["bos_token"] = p.vocabulary.bos_text;
    globals["eos_token"] = p.vocabulary.eos_text;
    if (add_generation_prompt) globals["add_generation_prompt"] = true;
    jinja::context context(p.source);
    jinja::global_from_json(context, globals, true);
    context.set_val("range", jinja::mk_val<jinja::value_func>("range", bounded_range));
    int64_t steps = 0;
    context.set_val(kStepFunction, jinja::mk_val<jinja::value_func>(kStepFunction, [&steps](const jinja::func_args&) {
        if (++steps > kMaxJinjaSteps) {
            throw std::runtime_error("the template takes more than " + std::to_string(kMaxJinjaSteps) +
                                     " loop iterations and macro calls (the plugin's limit)");
        }
        if (large_stack_used() > kMaxJinjaMacroStackBytes) {
            throw std::runtime_error("macro calls nest deeper than " + std::to_string(kMaxJinjaMacroStackBytes) +
                                     " bytes of stack (the plugin's limit)");
        }
        return jinja::value(jinja::mk_val<jinja::value_string>());
    }));
    jinja::runtime runtime(context);
    const jinja::value results = runtime.execute(p.program);
    return jinja::runtime::gather_string_parts(results)->as_string().str();
}

// Whether the template shows a user message's text only when the content
// is a list of typed parts, as llama.cpp's capability probe decides it.
bool takes_only_typed_content(const JinjaTemplate::Parsed& p) {
    static const std::string kProbe = "<kavio content probe>";
    const auto shows = [&](bool typed) {
        try {
            common_json list = common_json::array();
            list.push_back(message_json("user", kProbe, typed));
            return execute(p, std::move(list), true).find(kProbe) != std::string::npos;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            return false;
        }
    };
    return !shows(false) && shows(true);
}

// tokens with a call of kStepFunction put at the start of every for body and
// macro body, so that the engine calls back at each iteration and each
// macro call.
std::vector<jinja::token> with_step_calls(const std::vector<jinja::token>& tokens) {
    std::vector<jinja::token> out;
    out.reserve(tokens.size());
    bool statement_start = false;
    std::string_view keyword;
    for (const jinja::token& t : tokens) {
        out.push_back(t);
        if (t.t == jinja::token::open_statement) {
            statement_start = true;
            keyword = {};
            continue;
        }
        if (statement_start && t.t == jinja::token::identifier) keyword = t.value;
        statement_start = false;
        if (t.t == jinja::token::close_statement && (keyword == "for" || keyword == "macro")) {
            out.push_back({jinja::token::open_expression, "{{", t.pos});
            out.push_back({jinja::token::identifier, kStepFunction, t.pos});
            out.push_back({jinja::token::open_paren, "(", t.pos});
            out.push_back({jinja::token::close_paren, ")", t.pos});
            out.push_back({jinja::token::close_expression, "}}", t.pos});
        }
    }
    return out;
}

}  // namespace

JinjaTemplate::JinjaTemplate(std::unique_ptr<Parsed> parsed) : parsed_(std::move(parsed)) {}

JinjaTemplate::~JinjaTemplate() {
    // Freeing the syntax tree recurses as deep as the template nests.
    if (!run_on_large_stack([this]() noexcept { parsed_.reset(); })) parsed_.reset();
}

JinjaOutcome JinjaTemplate::compile(const std::string& source, JinjaVocabulary vocabulary,
                                    std::unique_ptr<JinjaTemplate>& out) noexcept {
    out.reset();
    if (source.size() > kMaxJinjaTemplateBytes) {
        return {KAVIO_ERROR_NOT_SUPPORTED, "the template has " + std::to_string(source.size()) +
                                               " bytes, more than the Jinja limit of " +
                                               std::to_string(kMaxJinjaTemplateBytes)};
    }
    std::unique_ptr<Parsed> parsed;
    JinjaOutcome outcome = on_engine_thread([&] {
        jinja::lexer lexer;
        const jinja::lexer_result lexed = lexer.tokenize(source);
        if (std::string shape = check_jinja_shape(lexed.tokens); !shape.empty()) {
            return JinjaOutcome{KAVIO_ERROR_NOT_SUPPORTED, "the template is refused: " + shape};
        }
        auto made = std::make_unique<Parsed>();
        made->program = jinja::parse_from_tokens(jinja::lexer_result{with_step_calls(lexed.tokens), lexed.source});
        made->source = lexed.source;
        made->vocabulary = std::move(vocabulary);
        made->typed_content = takes_only_typed_content(*made);
        parsed = std::move(made);
        return JinjaOutcome{KAVIO_OK, {}};
    });
    if (outcome.status == KAVIO_ERROR_INVALID_ARGUMENT) {
        // A parse that raises is a template that cannot be used.
        outcome.status = KAVIO_ERROR_NOT_SUPPORTED;
    }
    if (outcome.status == KAVIO_OK) {
        try {
            out.reset(new JinjaTemplate(std::move(parsed)));
        } catch (...) {
            return {KAVIO_ERROR_OUT_OF_MEMORY, "out of memory"};
        }
    }
    // A tree left by a failure is freed on the engine's stack as well.
    if (parsed) run_on_large_stack([&]() noexcept { parsed.reset(); });
    return outcome;
}

JinjaOutcome JinjaTemplate::render(const std::vector<llama_chat_message>& messages,
                                   bool add_generation_prompt) const noexcept {
    const Parsed& p = *parsed_;
    return on_engine_thread([&] {
        common_json list = common_json::array();
        for (const llama_chat_message& m : messages) list.push_back(message_json(m.role, m.content, p.typed_content));
        std::string text = execute(p, std::move(list), add_generation_prompt);
        if (text.size() > kMaxRenderedChatBytes) {
            return JinjaOutcome{KAVIO_ERROR_PROMPT_TOO_LONG,
                                "the rendered prompt has " + std::to_string(text.size()) +
                                    " bytes, more than the limit of " + std::to_string(kMaxRenderedChatBytes)};
        }
        // As llama.cpp's server: tokenizing adds these tokens again.
        const JinjaVocabulary& v = p.vocabulary;
        if (v.adds_bos && !v.bos_text.empty() && text.compare(0, v.bos_text.size(), v.bos_text) == 0) {
            text.erase(0, v.bos_text.size());
        }
        if (v.adds_eos && !v.eos_text.empty() && text.size() >= v.eos_text.size() &&
            text.compare(text.size() - v.eos_text.size(), v.eos_text.size(), v.eos_text) == 0) {
            text.erase(text.size() - v.eos_text.size());
        }
        return JinjaOutcome{KAVIO_OK, std::move(text)};
    });
}

}  // namespace kavio::llama_plugin
