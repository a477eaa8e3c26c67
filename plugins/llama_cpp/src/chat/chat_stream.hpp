// The answer side of a chat: the generated text, as generation emits it,
// parsed (partial output included) into content, reasoning and tool calls
// with the template's parser; the changes handed to the host's delta
// callback as they appear; and, at the end, the whole answer in the output
// record.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include <chat.h>

#include "chat/logprobs.hpp"
#include "kavio/kavio.h"

namespace kavio::llama_plugin {

// The parser settings of a rendered chat: the template family's parser with
// the request's reasoning setting; parse_tool_calls when tools may be called.
common_chat_parser_params output_parser(const common_chat_params& params, common_reasoning_format reasoning,
                                        bool parse_tool_calls);

class ChatStream {
public:
    // parser: the template's output parser; nullptr for a raw prompt (all
    // text is content). logprobs: nullptr when not requested.
    ChatStream(const common_chat_parser_params* parser, kavio_ChatDeltaCallback callback, void* user_data,
               const LogprobRecorder* logprobs);
    ChatStream(const ChatStream&) = delete;
    ChatStream& operator=(const ChatStream&) = delete;

    // The generation's token callback (its user data is this stream), or
    // nullptr when the host does not stream.
    kavio_TokenCallback token_callback() const noexcept { return callback_ != nullptr ? &on_text : nullptr; }

    // After the generation succeeded: parses its whole text (an output that
    // does not match the template's format keeps what a partial parse finds,
    // else stays content), sends the changes the deltas have not carried
    // yet unless the host stopped, and fills out's answer fields.
    // generation_finish: the generation's finish reason. KAVIO_OK or
    // OUT_OF_MEMORY.
    int32_t finish(const std::string& text, const char* generation_finish, kavio_ChatOutput& out);

private:
    static bool on_text(const char* piece, void* self);
    // The message of text_ (partial: the output may go on); false when the
    // parser gives none.
    bool parse(bool partial, common_chat_msg& msg);
    // Hands the changes from what was sent to now to the callback (with the
    // log-probabilities recorded since the last delta); final also sends
    // log-probabilities alone and names of calls without arguments. False
    // when the callback says stop.
    bool send(const common_chat_msg& now, bool final);

    struct SentCall {
        std::string id;
        std::string name;
        std::string arguments;
    };

    const common_chat_parser_params* parser_;
    kavio_ChatDeltaCallback callback_;
    void* user_data_;
    const LogprobRecorder* logprobs_;
    std::string text_;                 // emitted so far
    std::string sent_content_;
    std::string sent_reasoning_;
    std::vector<SentCall> sent_calls_;
    std::size_t sent_logprobs_ = 0;
    bool stopped_ = false;             // the callback said stop
    std::vector<std::string> call_ids_;  // ids given to the calls so far, in order
    std::mt19937_64 random_;
};

}  // namespace kavio::llama_plugin
