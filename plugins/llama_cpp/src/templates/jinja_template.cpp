#include "templates/jinja_template.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <json.h>
#include <jinja/lexer.h>
#include <jinja/parser.h>
#include <jinja/runtime.h>

#include "kavio/kavio.h"
#include "templates/jinja_limits.hpp"
#include "templates/jinja_shape.hpp"
#include "templates/large_stack.hpp"

namespace kavio::llama_plugin {

struct JinjaTemplate::Parsed {
    std::string source;
    jinja::program program;
    bool typed_content = false;  // message content goes in as a list of typed parts
    JinjaVocabulary vocabulary;
};

namespace {

// The function each loop iteration and macro call starts with, given the
// number of tokens of its body, and the function every for loop's items go
// through, given the number of tokens of its tag (names no template uses).
constexpr const char* kStepFunction = "__kavio_step__";
constexpr const char* kItemsFunction = "__kavio_items__";

// Units of work charged for each loop item, iteration and macro call besides
// the names and the tokens (kMaxJinjaWork): the variables the plugin sets and
// the loop's own record, which the engine makes for each of them.
constexpr int64_t kWorkPerScope = 32;

// Units of work charged for each token of a for tag or a body (each runs
// about as long as two variable copies).
constexpr size_t kWorkPerToken = 2;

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

// Puts range() with its bound, kStepFunction and kItemsFunction into a
// rendering's context; their work is charged to the RenderLimits of the
// engine's thread (each use of the engine sets them up: a rendering of the
// plugin's own, or all the renderings llama.cpp's chat code makes for one
// chat, together).
void install_bounds(jinja::context& context) {
    context.set_val("range", jinja::mk_val<jinja::value_func>("range", bounded_range));
    const auto charge = [](int64_t units) {
        RenderLimits* limits = RenderLimits::current();
        if (limits == nullptr) throw std::runtime_error("a template ran without the plugin's limits");
        limits->charge_work(units);
    };
    const auto count_of = [](const jinja::func_args& args, size_t i) -> int64_t {
        const jinja::value v = args.get_pos(i);
        return jinja::is_val<jinja::value_int>(v) ? std::max<int64_t>(v->as_int(), 0) : 0;
    };
    context.set_val(kStepFunction, jinja::mk_val<jinja::value_func>(kStepFunction, [=](const jinja::func_args& args) {
        charge(count_of(args, 0) + kWorkPerScope);
        if (large_stack_used() > kMaxJinjaMacroStackBytes) {
            throw std::runtime_error("macro calls nest deeper than " + std::to_string(kMaxJinjaMacroStackBytes) +
                                     " bytes of stack (the plugin's limit)");
        }
        return jinja::value(jinja::mk_val<jinja::value_string>());
    }));
    // The items pass through unchanged; the engine copies the scope for each
    // of them before the loop's first iteration.
    context.set_val(kItemsFunction, jinja::mk_val<jinja::value_func>(kItemsFunction, [=](const jinja::func_args& args) {
        const jinja::value items = args.get_pos(0);
        int64_t n = 0;
        if (jinja::is_val<jinja::value_array>(items)) {
            n = static_cast<int64_t>(items->as_array().size());
        } else if (jinja::is_val<jinja::value_object>(items)) {
            n = static_cast<int64_t>(items->as_ordered_object().size());
        }
        const int64_t per_item = count_of(args, 1) + kWorkPerScope;
        if (n > 0 && per_item > kMaxJinjaWork / n) charge(kMaxJinjaWork + 1);
        charge(n * per_item);
        return items;
    }));
}

// The first statement of every program the plugin parses: each rendering
// (the plugin's own, and each of llama.cpp's chat code, which makes its own
// contexts) installs the bounds before the template's first statement runs.
struct BoundsStatement final : jinja::statement {
    BoundsStatement() { pos = 0; }
    std::string type() const override { return "KavioBounds"; }
    jinja::value execute_impl(jinja::context& context) override {
        if (RenderLimits* limits = RenderLimits::current()) limits->start_rendering();
        install_bounds(context);
        return jinja::mk_val<jinja::value_undefined>();
    }
};

// Runs the template on the messages, as llama.cpp's server does, within
// RenderLimits (work, bytes, CPU time); the program's first statement
// bounds range() and charges the work. The engine's exceptions pass through.
// input_bytes: the messages' roles and text, which the byte limit makes room
// for (a template copies each message's content with its markers).
std::string execute(const JinjaTemplate::Parsed& p, common_json messages, bool add_generation_prompt,
                    int64_t input_bytes, int64_t cpu_ms = kMaxJinjaCpuMs) {
    RenderLimits limits(kMaxJinjaWork, kMaxJinjaBytes + kJinjaBytesPerInputByte * input_bytes, cpu_ms);
    common_json globals = common_json::object();
    globals["messages"] = std::move(messages);
    globals["bos_token"] = p.vocabulary.bos_text;
    globals["eos_token"] = p.vocabulary.eos_text;
    if (add_generation_prompt) globals["add_generation_prompt"] = true;
    jinja::context context(p.source);
    jinja::global_from_json(context, globals, true);
    jinja::runtime runtime(context);
    const jinja::value results = runtime.execute(p.program);
    return jinja::runtime::gather_string_parts(results)->as_string().str();
}

// CPU time of each of the two probe renderings (a template too slow for
// them is judged to take plain text, and fails its real rendering); longer in
// a sanitizer build, as the rendering's bound.
constexpr int64_t kMaxJinjaProbeCpuMs = 200 * kJinjaSanitizerSlowdown;

// Whether the template shows a user message's text only when the content
// is a list of typed parts, as llama.cpp's capability probe decides it.
bool takes_only_typed_content(const JinjaTemplate::Parsed& p) {
    static const std::string kProbe = "<kavio content probe>";
    const auto shows = [&](bool typed) {
        try {
            common_json list = common_json::array();
            list.push_back(message_json("user", kProbe, typed));
            return execute(p, std::move(list), true, 0, kMaxJinjaProbeCpuMs).find(kProbe) != std::string::npos;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            return false;
        }
    };
    return !shows(false) && shows(true);
}

// The most variables a scope can hold besides the plugin's: the number of
// names the template's set, for, macro, call, import and from tags bind.
size_t count_bound_names(const std::vector<jinja::token>& tokens) {
    using jinja::token;
    std::unordered_set<std::string_view> names;
    std::string_view keyword;
    bool in_tag = false, binding = false;
    for (const token& t : tokens) {
        if (t.t == token::open_statement) {
            in_tag = true;
            keyword = {};
            continue;
        }
        if (t.t == token::close_statement) in_tag = false;
        if (!in_tag) continue;
        if (keyword.empty()) {
            keyword = t.t == token::identifier ? std::string_view(t.value) : std::string_view("?");
            binding = keyword == "set" || keyword == "for" || keyword == "macro" || keyword == "call" ||
                      keyword == "import" || keyword == "from";
            continue;
        }
        if ((keyword == "set" && t.t == token::equals) || (keyword == "for" && t.value == "in")) binding = false;
        if (binding && t.t == token::identifier) names.insert(t.value);
    }
    return names.size();
}

int bracket_depth_change(const jinja::token& t) {
    switch (t.t) {
        case jinja::token::open_paren:
        case jinja::token::open_square_bracket:
        case jinja::token::open_curly_bracket:
            return 1;
        case jinja::token::close_paren:
        case jinja::token::close_square_bracket:
        case jinja::token::close_curly_bracket:
            return -1;
        default:
            return 0;
    }
}

// Where the items of the for tag tokens[open..close] are: the tokens after
// its "in" up to a filtering "if" (one with no "else" after it) or the end of
// the tag. None (in == 0) when the tag has no items to wrap.
struct LoopItems {
    size_t in = 0;   // the "in" token
    size_t end = 0;  // the first token after the items
};

LoopItems find_loop_items(const std::vector<jinja::token>& tokens, size_t open, size_t close) {
    size_t in = 0, filter = 0;
    bool otherwise = false;
    int depth = 0;
    for (size_t j = open + 2; j < close; ++j) {
        if (depth == 0 && tokens[j].t == jinja::token::identifier) {
            if (in == 0 && tokens[j].value == "in") in = j;
            if (in != 0 && filter == 0 && tokens[j].value == "if") filter = j;
            if (filter != 0 && tokens[j].value == "else") otherwise = true;
        }
        depth += bracket_depth_change(tokens[j]);
    }
    const size_t end = filter != 0 && !otherwise ? filter : close;
    if (in == 0 || end <= in + 1) return {};
    return {in, end};
}

// tokens with the work charged: the items of every for loop go through
// kItemsFunction (with the tokens of its tag), and every for body and macro
// body starts with a call of kStepFunction (with the tokens of the body), so
// that the engine calls back as each loop starts, at each iteration and at
// each macro call. Tokens that do not parse are left for the parser to refuse.
std::vector<jinja::token> with_work_calls(const std::vector<jinja::token>& tokens) {
    using jinja::token;
    const size_t scope = count_bound_names(tokens);
    const auto work_of = [scope](size_t token_count) { return std::to_string(scope + kWorkPerToken * token_count); };
    std::vector<token> out;
    out.reserve(tokens.size() + tokens.size() / 4);
    // The for and macro blocks open: where their step's count is, and the
    // index of the first token of their body.
    struct Open {
        size_t count_at;
        size_t body_start;
    };
    std::vector<Open> open;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const token& t = tokens[i];
        const std::string keyword = t.t == token::open_statement && i + 1 < tokens.size() &&
                                            tokens[i + 1].t == token::identifier
                                        ? tokens[i + 1].value
                                        : std::string();
        size_t close = i + 1;
        if (keyword == "for" || keyword == "macro") {
            while (close < tokens.size() && tokens[close].t != token::close_statement) ++close;
        }
        if ((keyword == "for" || keyword == "macro") && close < tokens.size()) {
            const LoopItems items = keyword == "for" ? find_loop_items(tokens, i, close) : LoopItems{};
            for (size_t j = i; j <= close; ++j) {
                if (items.in != 0 && j == items.end) {
                    out.push_back({token::comma, ",", t.pos});
                    out.push_back({token::numeric_literal, work_of(close - i + 1), t.pos});
                    out.push_back({token::close_paren, ")", t.pos});
                }
                out.push_back(tokens[j]);
                if (items.in != 0 && j == items.in) {
                    out.push_back({token::identifier, kItemsFunction, t.pos});
                    out.push_back({token::open_paren, "(", t.pos});
                }
            }
            // {{ kStepFunction(count) }}, its count set at the block's end.
            out.push_back({token::open_expression, "{{", t.pos});
            out.push_back({token::identifier, kStepFunction, t.pos});
            out.push_back({token::open_paren, "(", t.pos});
            open.push_back({out.size(), close + 1});
            out.push_back({token::numeric_literal, "0", t.pos});
            out.push_back({token::close_paren, ")", t.pos});
            out.push_back({token::close_expression, "}}", t.pos});
            i = close;
            continue;
        }
        if ((keyword == "endfor" || keyword == "endmacro") && !open.empty()) {
            out[open.back().count_at].value = work_of(i - open.back().body_start);
            open.pop_back();
        }
        out.push_back(t);
    }
    return out;
}

}  // namespace

JinjaOutcome run_jinja_work(const std::function<JinjaOutcome()>& work) noexcept {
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

JinjaOutcome parse_bounded_program(const std::string& source, jinja::program& program,
                                   std::string& lexed_source) {
    if (source.size() > kMaxJinjaTemplateBytes) {
        return {KAVIO_ERROR_NOT_SUPPORTED, "the template has " + std::to_string(source.size()) +
                                               " bytes, more than the Jinja limit of " +
                                               std::to_string(kMaxJinjaTemplateBytes)};
    }
    jinja::lexer lexer;
    const jinja::lexer_result lexed = lexer.tokenize(source);
    if (std::string shape = check_jinja_shape(lexed.tokens); !shape.empty()) {
        return {KAVIO_ERROR_NOT_SUPPORTED, "the template is refused: " + shape};
    }
    program = jinja::parse_from_tokens(jinja::lexer_result{with_work_calls(lexed.tokens), lexed.source});
    charge_value_growth(program);
    program.body.insert(program.body.begin(), std::make_unique<BoundsStatement>());
    lexed_source = lexed.source;
    return {KAVIO_OK, {}};
}

JinjaTemplate::JinjaTemplate(std::unique_ptr<Parsed> parsed) : parsed_(std::move(parsed)) {}

JinjaTemplate::~JinjaTemplate() {
    // Freeing the syntax tree recurses as deep as the template nests.
    if (!run_on_large_stack([this]() noexcept { parsed_.reset(); })) parsed_.reset();
}

JinjaOutcome JinjaTemplate::compile(const std::string& source, JinjaVocabulary vocabulary,
                                    std::unique_ptr<JinjaTemplate>& out) noexcept {
    out.reset();
    std::unique_ptr<Parsed> parsed;
    JinjaOutcome outcome = run_jinja_work([&] {
        auto made = std::make_unique<Parsed>();
        JinjaOutcome parsing = parse_bounded_program(source, made->program, made->source);
        if (parsing.status != KAVIO_OK) return parsing;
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
    return run_jinja_work([&] {
        common_json list = common_json::array();
        int64_t input_bytes = 0;
        for (const llama_chat_message& m : messages) {
            list.push_back(message_json(m.role, m.content, p.typed_content));
            input_bytes += static_cast<int64_t>(std::strlen(m.role) + std::strlen(m.content));
        }
        std::string text = execute(p, std::move(list), add_generation_prompt, input_bytes);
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
