// A model's chat templates for llama.cpp's chat code (common/chat): the code
// that renders messages with tools and reasoning and gives, for the
// template's family, the grammar, its triggers, the preserved tokens and the
// output parser. The templates are parsed with the plugin's Jinja bounds
// built in (parse_bounded_program), so every rendering llama.cpp's chat code
// makes (it renders a template many times to learn its format) keeps them,
// within one RenderLimits per use, and all of it runs on the engine's
// thread (run_jinja_work).
#pragma once

#include <memory>
#include <string>

#include <chat.h>
#include <llama.h>

#include "templates/jinja_template.hpp"

namespace kavio::llama_plugin {

// CPU time of the engine's thread for one use of llama.cpp's chat code, in
// milliseconds: it renders a template several times for one chat (to learn
// its format, and with and without the generation prompt), all of it
// within one RenderLimits.
inline constexpr int64_t kMaxChatCodeCpuMs = 4 * kMaxJinjaCpuMs;

// What llama.cpp's chat code is given of a model: its template sources and
// vocabulary texts.
struct TemplateSources {
    std::string default_source;
    std::string tool_use_source;  // "" = none
    std::string bos;              // bos_token, eos_token as templates see them
    std::string eos;
    bool add_bos = false;         // tokenizing adds them (the rendering drops them)
    bool add_eos = false;
};

class ToolTemplates {
public:
    // The sources of a model as llama.cpp's common_chat_templates_init
    // chooses and fixes them: given (the create's template text) when not
    // empty, else the model's own and its "tool_use" template, else ChatML.
    static TemplateSources sources_of(const llama_model* model, const std::string& given);

    // Parses the sources. KAVIO_OK with out set, or the failure with the
    // reason.
    static JinjaOutcome compile(const TemplateSources& sources, std::unique_ptr<ToolTemplates>& out) noexcept;

    ~ToolTemplates();
    ToolTemplates(const ToolTemplates&) = delete;
    ToolTemplates& operator=(const ToolTemplates&) = delete;

    // Whether the template can describe tools or render calls (llama.cpp's
    // reading of its capabilities).
    bool takes_tools() const noexcept;

    // common_chat_templates_apply on the engine's thread: KAVIO_OK with out
    // set; INVALID_ARGUMENT when the template raises for these messages;
    // NOT_SUPPORTED when llama.cpp's chat code cannot use the template for
    // them (the text says why); OUT_OF_MEMORY.
    JinjaOutcome apply(const common_chat_templates_inputs& inputs, common_chat_params& out) const noexcept;

private:
    explicit ToolTemplates(common_chat_templates* templates) : templates_(templates) {}
    common_chat_templates* templates_;
};

}  // namespace kavio::llama_plugin
