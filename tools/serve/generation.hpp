// Running one generation request on a leased handle: rendering the chat
// through the model's template, the sampler and generation settings, and the
// call itself (LLM or VLM), with every piece handed to a callback.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "handle_pool.hpp"
#include "image_files.hpp"
#include "request.hpp"

namespace kavio_serve {

// The prompt a request puts to a handle, with the media files its markers
// stand for (VLM only).
struct PreparedPrompt {
    std::string text;
    MediaFiles media;
    std::string routing_key; // see routing_key()
    bool chat = false;

    // What the handle's context holds as routing text after this answer.
    std::string text_after(const std::string& answer) const {
        return chat ? routing_key + "assistant\n" + answer + "\n" : routing_key + answer;
    }
};

// The text the pool routes on: the completion prompt, or the messages' roles
// and text in order, so that a chat that resends its history (with the
// answers) shares a prefix with the handle that served its last turn.
std::string routing_key(const GenerationRequest& request);

// The images of a chat request as files (before a handle is leased).
// Throws ApiError 400 for images without a projector (multimodal false) or
// an image that cannot be used (see MediaFiles).
MediaFiles collect_media(const GenerationRequest& request, const ServerOptions& options, bool multimodal);

// Renders the request's messages (chat) or takes its prompt (completions),
// with the images collect_media made. Throws ApiError: the template call's
// failure.
PreparedPrompt prepare_prompt(Slot& slot, const GenerationRequest& request, MediaFiles media);

struct GenerationResult {
    std::string text;
    int64_t prompt_tokens = 0;
    int64_t completion_tokens = 0;
    std::string finish_reason; // the protocol's: "stop" or "length"
    bool stopped = false;      // ended by the piece callback or a cancel, not by itself
};

// Generates on the slot; on_piece gets each piece and returns false to stop
// (finish reason "stop" then). Throws ApiError when the call fails.
GenerationResult run_generation(Slot& slot, const PreparedPrompt& prompt, const GenerationRequest& request,
                                int32_t n_ctx, const std::function<bool(const char*)>& on_piece);

// The protocol's finish reason for a kavio one.
const char* protocol_finish_reason(const char* kavio_reason);

} // namespace kavio_serve
