#include "templates/tool_templates.hpp"

#include <common.h>
#include <jinja/caps.h>
#include <jinja/runtime.h>

#include "kavio/kavio.h"
#include "templates/jinja_limits.hpp"
#include "templates/large_stack.hpp"

// llama.cpp's chat code keeps a model's templates in this record, which its
// header only declares; the plugin fills it with templates parsed under its
// bounds. The definition is common/chat.cpp's own, word for word.
struct common_chat_templates {
    bool add_bos;
    bool add_eos;
    bool has_explicit_template;  // Model had builtin template or template overridden was specified.
    std::unique_ptr<common_chat_template> template_default;  // always set (defaults to chatml)
    std::unique_ptr<common_chat_template> template_tool_use;
};

namespace kavio::llama_plugin {
namespace {

// The template llama.cpp's chat code uses when a model has none.
constexpr const char* kChatmlSource =
    "{%- for message in messages -%}\n"
    "  {{- '<|im_start|>' + message.role + '\n' + message.content + '<|im_end|>\n' -}}\n"
    "{%- endfor -%}\n"
    "{%- if add_generation_prompt -%}\n"
    "  {{- '<|im_start|>assistant\n' -}}\n"
    "{%- endif -%}";

// The two fixes common_chat_templates_init applies to known templates whose
// checks its engine cannot run.
void fix_known_templates(std::string& source) {
    if (source.find("<|channel|>") != std::string::npos && source.find("in message.content or") != std::string::npos) {
        string_replace_all(source,
                           "{%- if \"<|channel|>analysis<|message|>\" in message.content or "
                           "\"<|channel|>final<|message|>\" in message.content %}",
                           "{%- if false %}");
    }
    if (source.find("[TOOL_CALLS]") != std::string::npos &&
        source.find("if (message['content'] is none or") != std::string::npos) {
        string_replace_all(source,
                           "{%- if (message['content'] is none or message['content'] == '' or "
                           "message['content']|length == 0) and (message['tool_calls'] is not defined or "
                           "message['tool_calls'] is none or message['tool_calls']|length == 0) %}",
                           "{%- if false %}");
    }
}

std::string token_text(const llama_vocab* vocab, llama_token token) {
    return token == LLAMA_TOKEN_NULL ? std::string() : common_token_to_piece(vocab, token, true);
}

// One template as llama.cpp's chat code takes it, with the bounds built in.
// Only inside run_jinja_work.
JinjaOutcome make_template(const std::string& source, const std::string& bos, const std::string& eos,
                           std::unique_ptr<common_chat_template>& out) {
    auto made = std::make_unique<common_chat_template>("", bos, eos);
    JinjaOutcome parsed = parse_bounded_program(source, made->prog, made->src);
    if (parsed.status != KAVIO_OK) return parsed;
    made->caps = jinja::caps_get(made->prog);
    out = std::move(made);
    return {KAVIO_OK, {}};
}

// The text a chat gives its template (roles, contents, calls, tools), for
// which the byte limit of its renderings makes room.
int64_t input_bytes(const common_chat_templates_inputs& inputs) {
    size_t bytes = inputs.json_schema.size() + inputs.grammar.size();
    for (const common_chat_msg& m : inputs.messages) {
        bytes += m.role.size() + m.content.size() + m.reasoning_content.size() + m.tool_name.size() +
                 m.tool_call_id.size();
        for (const common_chat_msg_content_part& part : m.content_parts) bytes += part.type.size() + part.text.size();
        for (const common_chat_tool_call& call : m.tool_calls) {
            bytes += call.name.size() + call.arguments.size() + call.id.size();
        }
    }
    for (const common_chat_tool& tool : inputs.tools) {
        bytes += tool.name.size() + tool.description.size() + tool.parameters.size();
    }
    return static_cast<int64_t>(bytes);
}

}  // namespace

TemplateSources ToolTemplates::sources_of(const llama_model* model, const std::string& given) {
    TemplateSources sources;
    sources.default_source = given;
    if (given.empty()) {
        if (const char* own = llama_model_chat_template(model, nullptr)) sources.default_source = own;
        if (const char* own = llama_model_chat_template(model, "tool_use")) sources.tool_use_source = own;
    }
    if (sources.default_source.empty() || sources.default_source == "chatml") {
        sources.default_source = !sources.tool_use_source.empty() ? sources.tool_use_source : kChatmlSource;
    }
    fix_known_templates(sources.default_source);
    const llama_vocab* vocab = llama_model_get_vocab(model);
    sources.bos = token_text(vocab, llama_vocab_bos(vocab));
    sources.eos = token_text(vocab, llama_vocab_eos(vocab));
    sources.add_bos = llama_vocab_get_add_bos(vocab);
    sources.add_eos = llama_vocab_get_add_eos(vocab);
    return sources;
}

JinjaOutcome ToolTemplates::compile(const TemplateSources& sources, std::unique_ptr<ToolTemplates>& out) noexcept {
    out.reset();
    std::unique_ptr<common_chat_templates> made;
    JinjaOutcome outcome = run_jinja_work([&] {
        // llama.cpp's capability probes render each template a few times.
        RenderLimits limits(kMaxJinjaWork, kMaxJinjaBytes, kMaxChatCodeCpuMs);
        auto templates = std::make_unique<common_chat_templates>();
        templates->add_bos = sources.add_bos;
        templates->add_eos = sources.add_eos;
        templates->has_explicit_template = true;
        JinjaOutcome parsed =
            make_template(sources.default_source, sources.bos, sources.eos, templates->template_default);
        if (parsed.status != KAVIO_OK) return parsed;
        // As llama.cpp: a tool_use template that cannot be used is left out.
        if (!sources.tool_use_source.empty() &&
            make_template(sources.tool_use_source, sources.bos, sources.eos, templates->template_tool_use).status !=
                KAVIO_OK) {
            templates->template_tool_use.reset();
        }
        made = std::move(templates);
        return JinjaOutcome{KAVIO_OK, {}};
    });
    if (outcome.status == KAVIO_ERROR_INVALID_ARGUMENT) outcome.status = KAVIO_ERROR_NOT_SUPPORTED;
    if (outcome.status == KAVIO_OK) {
        try {
            out.reset(new ToolTemplates(made.get()));
            made.release();
        } catch (...) {
            outcome = {KAVIO_ERROR_OUT_OF_MEMORY, "out of memory"};
        }
    }
    // Syntax trees are freed on the engine's stack.
    if (made) run_on_large_stack([&]() noexcept { made.reset(); });
    return outcome;
}

ToolTemplates::~ToolTemplates() {
    if (!run_on_large_stack([this]() noexcept { delete templates_; })) delete templates_;
}

bool ToolTemplates::takes_tools() const noexcept {
    const common_chat_template& used =
        templates_->template_tool_use ? *templates_->template_tool_use : *templates_->template_default;
    const jinja::caps caps = used.original_caps();
    return caps.supports_tools || caps.supports_tool_calls;
}

JinjaOutcome ToolTemplates::apply(const common_chat_templates_inputs& inputs, common_chat_params& out) const noexcept {
    return run_jinja_work([&] {
        RenderLimits limits(kMaxJinjaWork, kMaxJinjaBytes + kJinjaBytesPerInputByte * input_bytes(inputs),
                            kMaxChatCodeCpuMs);
        out = common_chat_templates_apply(templates_, inputs);
        if (out.prompt.size() > kMaxRenderedChatBytes) {
            return JinjaOutcome{KAVIO_ERROR_PROMPT_TOO_LONG,
                                "the rendered prompt has " + std::to_string(out.prompt.size()) +
                                    " bytes, more than the limit of " + std::to_string(kMaxRenderedChatBytes)};
        }
        return JinjaOutcome{KAVIO_OK, {}};
    });
}

}  // namespace kavio::llama_plugin
