// Tools, reasoning and log-probabilities on the HTTP interface: the request
// fields that ask for them, the chat call (kavio_llm_chat, kavio_vlm_chat)
// that serves every chat and the completions that ask for logprobs, and the
// protocol's shapes of its answers and stream chunks.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "generation.hpp"
#include "kavio/kavio.h"
#include "request.hpp"
#include "responses.hpp"

namespace kavio_serve {

// Most tools of one request, and the longest function name.
inline constexpr size_t kMaxTools = 128;
inline constexpr size_t kMaxToolNameBytes = 256;

// Reads tools (at most kMaxTools, each a function with a name),
// tool_choice (a named function must be one of tools), parallel_tool_calls,
// logprobs and top_logprobs
// (completions: logprobs is the number of alternatives) and the reasoning
// setting (reasoning_format "none" keeps reasoning in the content;
// reasoning_effort "none" or chat_template_kwargs.enable_thinking false asks
// the template not to reason), and keeps the messages as JSON text. Throws
// ApiError 400 naming the field.
void parse_chat_extras(const nlohmann::json& body, GenerationRequest& request);

// An input_audio part ({"data": base64, "format": "wav" or "mp3"}) as an
// "audio" part holding a data URL. Throws ApiError 400 naming where.
MessagePart audio_part(const nlohmann::json& part, const std::string& where);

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
