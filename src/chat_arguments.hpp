// Checks of a chat request (kavio_llm_chat, kavio_vlm_chat) before any
// backend sees it: which texts are given, their sizes, the reasoning setting
// and the number of alternatives per token. Each failed bound logs an error
// line naming the call and the limit. The JSON inside the texts (its nesting,
// the number of messages and tools, the tools' schemas) is checked by the
// backend that parses it.
#pragma once

#include <cstddef>

#include "kavio/kavio.h"

namespace kavio {

// Most bytes of a chat's messages JSON text (32 MiB).
inline constexpr std::size_t kMaxChatMessagesBytes = std::size_t{32} << 20;
// Most bytes of a chat's tools JSON text (4 MiB).
inline constexpr std::size_t kMaxChatToolsBytes = std::size_t{4} << 20;
// Most bytes of a chat's tool_choice text.
inline constexpr std::size_t kMaxChatToolChoiceBytes = 4096;

// True when exactly one of messages and prompt is given, tools are not given
// with a prompt, every text keeps its limit, reasoning is a
// KAVIO_REASONING_* value and top_logprobs is 0..KAVIO_MAX_TOP_LOGPROBS.
bool chat_input_valid(const char* call, const kavio_ChatInput& input);

}  // namespace kavio
