// A chat request (kavio_ChatInput) read into what llama.cpp's chat code
// takes: the messages, tools, tool choice and reasoning setting, each JSON
// text measured against its bounds before it is parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <chat.h>

#include "kavio/kavio.h"

namespace kavio::llama_plugin {

// Bounds of a chat's JSON texts (the runtime checks the byte sizes too).
inline constexpr std::size_t kMaxChatMessagesBytes = std::size_t{32} << 20;
inline constexpr std::size_t kMaxChatMessagesDepth = 64;
inline constexpr std::size_t kMaxChatMessages = 65536;
inline constexpr std::size_t kMaxChatToolsBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMaxChatTools = 128;
// A tool's parameters may nest as deep as a JSON Schema (128) inside the
// tool's own three levels.
inline constexpr std::size_t kMaxChatToolsDepth = 131;
inline constexpr std::size_t kMaxChatToolChoiceBytes = 4096;

// How a VLM's media parts enter the messages: the text each image and audio
// part becomes (the projector's marker and the type tag) and what the
// projector takes.
struct MediaParts {
    std::string image_text;
    std::string audio_text;
    bool vision = false;
    bool audio = false;
};

struct ChatRequest {
    bool raw = false;       // a prompt used as it is
    std::string prompt;     // when raw
    common_chat_templates_inputs inputs;  // when not raw
    bool has_tools = false;
    int32_t top_logprobs = 0;
    bool logprobs = false;
};

// Reads input into out. media: NULL for an LLM (image and audio parts are
// NOT_SUPPORTED). KAVIO_OK; INVALID_ARGUMENT for a bound (logged with its
// limit), malformed JSON, an unknown role, tool_choice or function;
// NOT_SUPPORTED for media the handle cannot take. who starts the log lines.
int32_t read_chat_request(const kavio_ChatInput& input, const MediaParts* media, const char* who,
                          ChatRequest& out);

}  // namespace kavio::llama_plugin
