// Running one generation request on a leased handle: the sampler and
// generation settings and the call itself (LLM or VLM; a chat through the
// chat call, which renders it through the model's template), with every
// piece handed to a callback.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api_error.hpp"
#include "handle_pool.hpp"
#include "image_files.hpp"
#include "request.hpp"

namespace kavio_serve {

// What a request puts to a handle: the completion prompt, or for a chat (the
// chat call renders its messages) the media files its image and audio parts
// stand for (VLM only).
struct PreparedPrompt {
    std::string text;  // the completion prompt ("" for a chat)
    MediaFiles media;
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

// The images and audio clips of a chat request as files (before a handle
// is leased). Throws ApiError 400 for media without a projector (multimodal
// false) or media that cannot be used (see MediaFiles).
MediaFiles collect_media(const GenerationRequest& request, const ServerOptions& options, bool multimodal);

// The request's prompt (completions) or its routing key and the media
// collect_media made (chat).
PreparedPrompt prepare_prompt(const GenerationRequest& request, MediaFiles media);

// The ApiError of a failed generation or chat call, without server paths: a
// media file the backend could not use is named by its number only (its
// file is a temporary file or one of the media directory), and any path in
// other texts is replaced.
ApiError generation_error(const char* call, int32_t status, const PreparedPrompt& prompt);

struct GenerationResult {
    std::string text;       // the answer's content
    std::string reasoning;  // reasoning_content ("" = none)
    nlohmann::json tool_calls = nlohmann::json::array(); // the protocol's tool_calls
    nlohmann::json logprobs;                              // the protocol's logprobs (null = not asked)
    std::string raw_text;   // what the model wrote (the context holds it)
    int64_t prompt_tokens = 0;
    int64_t completion_tokens = 0;
    std::string finish_reason; // the protocol's: "stop", "length" or "tool_calls"
    bool stopped = false;      // ended by the piece callback or a cancel, not by itself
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
