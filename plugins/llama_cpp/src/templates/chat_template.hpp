// The chat template of a generation handle (LLM and VLM): llama.cpp's
// built-in formats render every template they recognise, as they always
// did; any other template is rendered with llama.cpp's Jinja engine
// (jinja_template.hpp), parsed once at its first use and kept. A chat with
// tools and reasoning goes through llama.cpp's chat code
// (tool_templates.hpp), parsed at its first use too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <llama.h>

#include "templates/jinja_template.hpp"
#include "templates/tool_templates.hpp"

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

    // Renders a chat through llama.cpp's chat code (messages with tool
    // calls, tools, tool_choice, reasoning): the prompt and the template
    // family's grammar, triggers, preserved tokens and parser. who starts
    // the log lines. KAVIO_OK; NOT_SUPPORTED when the Jinja engine or the
    // chat code cannot use the template, and when tools are given to a
    // template that takes none (the template named in the log line);
    // INVALID_ARGUMENT when the template raises for these messages;
    // PROMPT_TOO_LONG; OUT_OF_MEMORY. Every failure logs one error line.
    int32_t render_chat(const common_chat_templates_inputs& inputs, const char* who, common_chat_params& out);

    // Which template is used, for log lines: where it comes from and its
    // first line.
    std::string description() const;

private:
    const llama_model* model_ = nullptr;
    std::string given_;
    bool compiled_ = false;           // the Jinja engine has seen the template
    std::unique_ptr<JinjaTemplate> jinja_;
    JinjaOutcome compile_failure_;    // when compiled_ and no jinja_
    bool tools_compiled_ = false;     // llama.cpp's chat code has seen it
    std::unique_ptr<ToolTemplates> tools_;
    JinjaOutcome tools_failure_;      // when tools_compiled_ and no tools_
};

}  // namespace kavio::llama_plugin
