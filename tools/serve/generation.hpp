// Running one generation request on a leased handle: rendering the chat
// through the model's template, the sampler and generation settings, and the
// call itself (LLM or VLM), with every piece handed to a callback.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "handle_pool.hpp"
#include "image_files.hpp"
#include "request.hpp"

namespace kavio_serve {

// The prompt a request puts to a handle, with the media files its markers
// stand for (VLM only).
struct PreparedPrompt {
    std::string text;  // the completion prompt, or the rendered chat of a plain generation
    MediaFiles media;
    MediaFiles audio; // input_audio parts (VLM only)
    std::string routing_key; // see routing_key()
    bool chat = false;

    // What the handle's context holds as routing text after this answer
    // (the model's raw output).
    std::string text_after(const std::string& answer) const {
        return chat ? routing_key + "assistant\n" + answer + "\n" : routing_key + answer;
    }
};

// The text the pool routes on: the completion prompt, or the messages' roles
// and text in order, so that a chat that resends its history (with the
// answers) shares a prefix with the handle that served its last turn.
std::string routing_key(const GenerationRequest& request);

// Renders the request's messages (chat) or takes its prompt (completions).
// Throws ApiError: 400 for images without a projector or a bad image, or the
// template call's failure.
PreparedPrompt prepare_prompt(Slot& slot, const GenerationRequest& request);

struct GenerationResult {
    std::string text;       // the answer's content
    std::string reasoning;  // reasoning_content ("" = none)
    nlohmann::json tool_calls = nlohmann::json::array(); // the protocol's tool_calls
    nlohmann::json logprobs;                              // the protocol's logprobs (null = not asked)
    std::string raw_text;   // what the model wrote (the context holds it)
    int64_t prompt_tokens = 0;
    int64_t completion_tokens = 0;
    std::string finish_reason; // the protocol's: "stop", "length" or "tool_calls"
};

// Generates on the slot; on_piece gets each piece and returns false to stop
// (finish reason "stop" then): text, or for a request that goes through the
// chat call (uses_chat_call) one JSON line per delta (chat_tools.hpp).
// Throws ApiError when the call fails.
GenerationResult run_generation(Slot& slot, const PreparedPrompt& prompt, const GenerationRequest& request,
                                int32_t n_ctx, const std::function<bool(const char*)>& on_piece);

// The protocol's finish reason for a kavio one.
const char* protocol_finish_reason(const char* kavio_reason);

} // namespace kavio_serve
