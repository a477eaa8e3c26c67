// The chat template of a generation handle (LLM and VLM): llama.cpp's
// built-in formats render every template they recognise, as they always
// did; any other template is rendered with llama.cpp's Jinja engine
// (jinja_template.hpp), parsed once at its first use and kept.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <llama.h>

#include "templates/jinja_template.hpp"

namespace kavio::llama_plugin {

class ChatTemplate {
public:
    ChatTemplate() = default;
    ChatTemplate(const ChatTemplate&) = delete;
    ChatTemplate& operator=(const ChatTemplate&) = delete;

    // The template of a newly loaded model: given (text from the create
    // record) when not empty, else the model's own (none: llama.cpp's
    // default). model must outlive this object or the next assign/clear.
    void assign(const llama_model* model, std::string given);
    void clear() noexcept;

    // Renders messages (role and content not NULL) into out. who starts the
    // log lines ("llama_cpp", "llama_cpp VLM"). KAVIO_OK; NOT_SUPPORTED when
    // neither engine can use the template; INVALID_ARGUMENT when the Jinja
    // template raises an exception for these messages; PROMPT_TOO_LONG;
    // OUT_OF_MEMORY. Every failure logs one error line that says why.
    int32_t render(const std::vector<llama_chat_message>& messages, bool add_generation_prompt,
                   const char* who, std::string& out);

private:
    const llama_model* model_ = nullptr;
    std::string given_;
    bool compiled_ = false;           // the Jinja engine has seen the template
    std::unique_ptr<JinjaTemplate> jinja_;
    JinjaOutcome compile_failure_;    // when compiled_ and no jinja_
};

}  // namespace kavio::llama_plugin
