// Tools, reasoning and log-probabilities on the HTTP interface: the chat
// call (kavio_llm_chat, kavio_vlm_chat) that serves every chat and the
// completions that ask for logprobs, and the protocol's shapes of its
// answers and stream chunks (the request fields: chat_fields.hpp).
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "generation.hpp"
#include "kavio/kavio.h"
#include "request.hpp"
#include "responses.hpp"

namespace kavio_serve {

// Whether the request goes through the chat call: every chat, and
// completions that ask for logprobs.
bool uses_chat_call(const GenerationRequest& request);

// The chat call on the slot with the request's generation settings: each
// delta goes to on_piece as one JSON line (the stream chunk's choice:
// {"delta", "logprobs"} for chat, {"text", "logprobs"} for completions).
// Throws ApiError when the call fails.
GenerationResult run_chat_call(Slot& slot, const PreparedPrompt& prompt, const GenerationRequest& request,
                               const kavio_GenerationConfig& config, const std::function<bool(const char*)>& on_piece);

// The stream chunks of the JSON lines run_chat_call streamed.
std::string delta_chunks(const ResponseHead& head, const std::string& lines);

} // namespace kavio_serve
