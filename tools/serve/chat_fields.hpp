// The request fields of tools, reasoning, log-probabilities and audio parts
// of the HTTP interface (read by request.cpp).
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "request.hpp"

namespace kavio_serve {

// Most tools of one request, and the longest function name.
inline constexpr size_t kMaxTools = 128;
inline constexpr size_t kMaxToolNameBytes = 256;

// Reads tools (at most kMaxTools, each a function with a name), tool_choice
// (a named function must be one of tools), parallel_tool_calls, logprobs
// and top_logprobs (completions: logprobs is the number of alternatives)
// and the reasoning setting (reasoning_format "none" keeps reasoning in the
// content; reasoning_effort "none" or chat_template_kwargs.enable_thinking
// false asks the template not to reason), and keeps the messages as JSON
// text with image and audio parts by their type only (the files go by the
// media paths). Throws ApiError 400 naming the field.
void parse_chat_extras(const nlohmann::json& body, GenerationRequest& request);

// An input_audio part ({"data": base64, "format": "wav" or "mp3"}) as an
// "audio" part holding a data URL. Throws ApiError 400 naming where.
MessagePart audio_part(const nlohmann::json& part, const std::string& where);

} // namespace kavio_serve
