// Parsing and checking the body of a generation request (/v1/chat/completions
// and /v1/completions) into one record. Every bound is checked here, before a
// handle is leased; a bad request throws ApiError 400 naming the field.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_fields.hpp"
#include "server_options.hpp"

namespace kavio_serve {

// One part of a chat message: "text" with its text, "image" with a data
// URL or a local file (file:// URL or path; see MediaFiles), or "audio" with
// a data URL of the clip's base64 data.
struct MessagePart {
    std::string type;
    std::string value;
    std::string where; // the request field, e.g. "messages[0].content[1].image_url"
};

struct ChatTurn {
    std::string role; // system, user, assistant or tool ("developer" reads as system)
    std::vector<MessagePart> parts;
    bool has_image = false;
    bool has_audio = false;
};

// Most logit_bias entries of one request.
inline constexpr size_t kMaxLogitBiasEntries = 1024;

struct GenerationRequest {
    bool chat = false;
    std::string model;             // as the request named it ("" = not named)
    std::vector<ChatTurn> messages; // chat
    std::string prompt;            // completions
    int32_t max_tokens = 0;        // 0 = up to the context
    std::vector<std::string> stops;
    float temperature = 1.0f;      // the protocol's default
    float top_p = 1.0f;
    float presence_penalty = 0.0f;
    float frequency_penalty = 0.0f;
    int32_t seed = 0;              // 0 = a fresh seed
    bool json_mode = false;        // response_format json_object
    std::string json_schema;       // response_format json_schema
    std::vector<std::pair<int32_t, float>> logit_bias; // token id, bias in -100..100
    bool stream = false;
    bool include_usage = false;    // stream_options.include_usage
    // Tools, reasoning and log-probabilities (read by chat_tools.cpp).
    std::string messages_json;       // chat: the messages as the request sent them
    std::string tools_json;          // "" = none
    std::string tool_choice;         // "" = auto; a word, or the JSON text of an object
    bool parallel_tool_calls = true;
    bool logprobs = false;
    int32_t top_logprobs = 0;
    int32_t reasoning = 0;           // a KAVIO_REASONING_* value
};

// Parses a request body. chat selects the chat or the completions shape.
// Throws ApiError (400) for a body past its bounds, malformed JSON, a missing
// field or a bad value (text with NUL, more image parts than
// options.max_media_parts, ...).
GenerationRequest parse_generation_request(const std::string& body, bool chat, const ServerOptions& options);

// Text of the chat's text parts, one message after another (for LLM handles).
std::string joined_text(const ChatTurn& turn);

} // namespace kavio_serve
