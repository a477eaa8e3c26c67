/*
 * Checks a chat's input before the backend is called: first which fields are combined, then the
 * numeric ranges, then the text lengths. The first check that fails logs one error line, which
 * becomes the call's last error, and ends the checks.
 */
#include "chat_arguments.hpp"

#include <cstring>

#include "arguments.hpp"
#include "kavio/logging.hpp"
#include "text_arguments.hpp"

namespace kavio {
namespace {

// The text is NULL or at most limit bytes long; reads at most one byte past it.
bool within(const char* call, const char* field, const char* text, std::size_t limit) {
    // strnlen stops at limit + 1: with a limit of 10, a text of 11 or more bytes gives 11 and
    // fails.
    if (text == nullptr || ::strnlen(text, limit + 1) <= limit) return true;
    KAVIO_ERROR("{}: {} is longer than {} bytes (the limit of a chat)", call, field, limit);
    return false;
}

}  // namespace

bool chat_input_valid(const char* call, const kavio_ChatInput& input) {
    // Equal means both are given or neither is; an empty string counts as not given.
    if (given(input.messages) == given(input.prompt)) {
        KAVIO_ERROR("{}: give exactly one of messages and prompt", call);
        return false;
    }
    if (given(input.prompt) && given(input.tools)) {
        KAVIO_ERROR("{}: tools need messages; a prompt is used as it is", call);
        return false;
    }
    if (input.reasoning < KAVIO_REASONING_SEPARATE || input.reasoning > KAVIO_REASONING_DISABLED) {
        KAVIO_ERROR("{}: reasoning {} is not a KAVIO_REASONING_* value", call, input.reasoning);
        return false;
    }
    if (input.top_logprobs < 0 || input.top_logprobs > KAVIO_MAX_TOP_LOGPROBS) {
        KAVIO_ERROR("{}: top_logprobs {} is outside 0..{} (the limit of alternatives per token)", call,
                    input.top_logprobs, KAVIO_MAX_TOP_LOGPROBS);
        return false;
    }
    // The first text that is too long stops the chain, so one line is logged.
    return within(call, "messages", input.messages, kMaxChatMessagesBytes) &&
           within(call, "prompt", input.prompt, kMaxTextBytes) &&
           within(call, "tools", input.tools, kMaxChatToolsBytes) &&
           within(call, "tool_choice", input.tool_choice, kMaxChatToolChoiceBytes);
}

}  // namespace kavio
