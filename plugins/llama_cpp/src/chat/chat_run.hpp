// One chat call (kavio_llm_chat, kavio_vlm_chat) around a backend's
// generation: reading and rendering the request, the hooks that put the
// template's grammar, markers and log-probabilities into the generation,
// the generation's own input (the rendered prompt, the request's settings
// with the template's stop strings), and the answer at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <chat.h>
#include <llama.h>

#include "chat/chat_request.hpp"
#include "chat/chat_sampler.hpp"
#include "chat/chat_stream.hpp"
#include "chat/logprobs.hpp"
#include "generation/generation_support.hpp"
#include "kavio/kavio.h"
#include "templates/chat_template.hpp"

namespace kavio::llama_plugin {

class ChatRun {
public:
    // who starts the log lines ("llama_cpp", "llama_cpp VLM").
    ChatRun(const llama_vocab* vocab, const char* who) : vocab_(vocab), who_(who) {}
    ChatRun(const ChatRun&) = delete;
    ChatRun& operator=(const ChatRun&) = delete;

    // Reads input (media: NULL for an LLM) and renders it through
    // chat_template (a raw prompt is taken as it is). KAVIO_OK, or the
    // failure of read_chat_request, ChatTemplate::render_chat or ::render,
    // INVALID_ARGUMENT for a grammar or response format of the request's own
    // next to tools or for a template grammar that breaks the grammar bounds
    // (logged).
    int32_t prepare(const kavio_ChatInput& input, ChatTemplate& chat_template, const MediaParts* media);

    // The generation to run (kavio_LlmGenerateInput or
    // kavio_VlmGenerateInput), valid while this object lives: the prompt, the
    // request's settings with the template's stop strings, the stream's
    // callback; and the hooks to run it with.
    template <typename Input>
    Input generation_input() noexcept {
        Input input{};
        input.prompt = prompt_.c_str();
        input.config = &config_;
        input.on_token = stream_->token_callback();
        input.user_data = stream_.get();
        return input;
    }
    const GenerationHooks& hooks() const noexcept { return hooks_; }

    // After the generation filled out.generation: the answer fields. On any
    // failure (also status, a failed generation) every pointer of out is
    // freed and out is zeroed; returns status or the answer's failure.
    int32_t finish(int32_t status, kavio_ChatOutput& out);

private:
    int32_t render(const kavio_ChatInput& input, ChatTemplate& chat_template, ChatRequest& request);
    // required: a call must be made (the grammar then allows no text
    // before it).
    int32_t prepare_grammar(const common_chat_params& params, bool required);

    const llama_vocab* vocab_;
    const char* who_;
    std::string prompt_;
    kavio_GenerationConfig config_{};
    std::vector<std::string> stop_texts_;
    std::vector<const char*> stops_;
    common_chat_parser_params parser_;
    bool parsed_output_ = false;  // the output goes through parser_
    ChatGrammar grammar_;
    GenerationHooks hooks_;
    std::unique_ptr<LogprobRecorder> logprobs_;
    std::unique_ptr<ChatStream> stream_;
};

}  // namespace kavio::llama_plugin
