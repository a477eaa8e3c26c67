/*
 * Turns chat messages into prompt text along two separate paths. render tries llama.cpp's built-in
 * formats first and falls back to a Jinja template, while render_chat goes directly to the
 * tool-aware chat code. Both prefer the text given to assign over the model's own template, and
 * each compiles its engine on first use and keeps the result, success or failure, until assign or
 * clear. A model must be assigned before rendering, and since the caches are filled without a
 * lock, calls on one object must not overlap.
 */
#include "templates/chat_template.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <common.h>

#include "kavio/kavio.h"
#include "kavio/logging.hpp"

namespace kavio::llama_plugin {
namespace {

// llama.cpp's built-in formats; false when they do not recognise tmpl.
bool render_built_in(const char* tmpl, const std::vector<llama_chat_message>& messages,
                     bool add_generation_prompt, std::string& out) {
    // A first guess at the output size: one message with role "user" and content "Hi" gives 256 +
    // 4 + 2 + 32 = 294, doubled to 588. The cap keeps the size within the int32_t that llama.cpp
    // takes.
    size_t size = 256;
    for (const llama_chat_message& m : messages) size += std::strlen(m.role) + std::strlen(m.content) + 32;
    constexpr size_t kMax = static_cast<size_t>(std::numeric_limits<int32_t>::max());
    size = messages.empty() ? 512 : std::min(std::max<size_t>(size * 2, 512), kMax);
    std::vector<char> buffer(size, '\0');
    int32_t n = llama_chat_apply_template(tmpl, messages.data(), messages.size(), add_generation_prompt,
                                          buffer.data(), static_cast<int32_t>(buffer.size()));
    // A result larger than the buffer is the size needed, so the second call gets exactly that
    // much. If it still does not fit, the render counts as failed rather than reading past the
    // buffer.
    if (n >= 0 && static_cast<size_t>(n) > buffer.size()) {
        buffer.assign(static_cast<size_t>(n), '\0');
        n = llama_chat_apply_template(tmpl, messages.data(), messages.size(), add_generation_prompt,
                                      buffer.data(), static_cast<int32_t>(buffer.size()));
        if (n >= 0 && static_cast<size_t>(n) > buffer.size()) n = -1;
    }
    if (n < 0) return false;
    // The length comes from n because the buffer is not relied on to be null-terminated. out is
    // written only here, so a failed attempt leaves it untouched for the Jinja path.
    out.assign(buffer.data(), static_cast<size_t>(n));
    return true;
}

// The token's text as llama.cpp's tools give it to templates; "" for none.
std::string token_text(const llama_vocab* vocab, llama_token token) {
    return token == LLAMA_TOKEN_NULL ? std::string() : common_token_to_piece(vocab, token, true);
}

}  // namespace

void ChatTemplate::assign(const llama_model* model, std::string given) {
    // Clearing first drops engines compiled for the previous model; otherwise the compiled flags
    // would keep the old template in use.
    clear();
    model_ = model;
    given_ = std::move(given);
}

void ChatTemplate::clear() noexcept {
    model_ = nullptr;
    given_.clear();
    compiled_ = false;
    jinja_.reset();
    compile_failure_ = {};
    tools_compiled_ = false;
    tools_.reset();
    tools_failure_ = {};
}

std::string ChatTemplate::description() const {
    const char* source = !given_.empty() ? given_.c_str() : llama_model_chat_template(model_, nullptr);
    std::string first_line = source != nullptr ? source : "";
    // Without a newline find returns npos, so the minimum falls back to 80 bytes.
    first_line = first_line.substr(0, std::min(first_line.find('\n'), size_t{80}));
    if (!given_.empty()) return "the chat template given at create ('" + first_line + "...')";
    if (source == nullptr) return "the default ChatML template (the model has none)";
    return "the model's chat template ('" + first_line + "...')";
}

int32_t ChatTemplate::render_chat(const common_chat_templates_inputs& inputs, const char* who,
                                  common_chat_params& out) {
    if (!tools_compiled_) {
        tools_failure_ = ToolTemplates::compile(ToolTemplates::sources_of(model_, given_), tools_);
        // Any failure except lack of memory is remembered, so later calls return the stored status
        // without compiling again.
        tools_compiled_ = tools_failure_.status != KAVIO_ERROR_OUT_OF_MEMORY;  // a lack of memory may pass
    }
    if (!tools_) {
        KAVIO_ERROR("{}: {} cannot be used by llama.cpp's Jinja chat code: {}", who, description(),
                    tools_failure_.text);
        return tools_failure_.status;
    }
    // Checked before rendering, so a template that would ignore the tools gives an error instead
    // of a prompt that silently lacks them.
    if (!inputs.tools.empty() && !tools_->takes_tools()) {
        KAVIO_ERROR("{}: {} takes no tools (llama.cpp's chat code finds neither a tool list nor tool calls in it)",
                    who, description());
        return KAVIO_ERROR_NOT_SUPPORTED;
    }
    const JinjaOutcome rendered = tools_->apply(inputs, out);
    switch (rendered.status) {
    case KAVIO_OK:
        break;
    case KAVIO_ERROR_INVALID_ARGUMENT:
        KAVIO_ERROR("{}: the chat template refuses these messages: {}", who, rendered.text);
        break;
    default:
        KAVIO_ERROR("{}: {} cannot be rendered by llama.cpp's chat code: {}", who, description(), rendered.text);
        break;
    }
    return rendered.status;
}

int32_t ChatTemplate::render(const std::vector<llama_chat_message>& messages, bool add_generation_prompt,
                             const char* who, std::string& out) {
    const char* source = !given_.empty() ? given_.c_str() : llama_model_chat_template(model_, nullptr);
    // source may be null here; that is replaced by an empty string only for the Jinja path below.
    if (render_built_in(source, messages, add_generation_prompt, out)) return KAVIO_OK;

    // Not one of the built-in formats (which use ChatML when the model has
    // no template at all): the Jinja engine, parsed once.
    if (source == nullptr) source = "";
    if (!compiled_) {
        const llama_vocab* vocab = llama_model_get_vocab(model_);
        // A vocabulary without a BOS or EOS token gives an empty string for it, so the template
        // sees empty text rather than an invalid token.
        JinjaVocabulary vocabulary{token_text(vocab, llama_vocab_bos(vocab)),
                                   token_text(vocab, llama_vocab_eos(vocab)), llama_vocab_get_add_bos(vocab),
                                   llama_vocab_get_add_eos(vocab)};
        compile_failure_ = JinjaTemplate::compile(source, std::move(vocabulary), jinja_);
        compiled_ = compile_failure_.status != KAVIO_ERROR_OUT_OF_MEMORY;  // a lack of memory may pass
    }
    if (!jinja_) {
        KAVIO_ERROR("{}: chat template is not supported: llama.cpp's built-in formats do not recognise it "
                    "and its Jinja engine cannot use it: {}",
                    who, compile_failure_.text);
        return compile_failure_.status;
    }
    JinjaOutcome rendered = jinja_->render(messages, add_generation_prompt);
    switch (rendered.status) {
    case KAVIO_OK:
        // text holds the prompt only on success; in the other cases it is the reason for the
        // failure, which is logged and never reaches out.
        out = std::move(rendered.text);
        break;
    case KAVIO_ERROR_INVALID_ARGUMENT:
        KAVIO_ERROR("{}: the chat template refuses these messages: {}", who, rendered.text);
        break;
    default:
        KAVIO_ERROR("{}: the chat template cannot be rendered: {}", who, rendered.text);
        break;
    }
    return rendered.status;
}

}  // namespace kavio::llama_plugin
