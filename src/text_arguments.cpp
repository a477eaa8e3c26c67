/*
 * Judges the arguments of the text calls by returning true or an error code, and logs the call
 * name and the limit on a failed check. Counts and flags are compared first, and pointers are
 * followed only after the count that bounds them has passed. The tokenize path goes from
 * tokenize_checks, which deals with NULL pointers and clears the output, to tokenize_input_valid,
 * which assumes a non-NULL text. No state is kept between calls.
 */
#include "text_arguments.hpp"

#include <cstring>

#include "arguments.hpp"
#include "kavio/logging.hpp"

namespace kavio {
namespace {

constexpr uint32_t kTokenizeFlags = KAVIO_TOKENIZE_ADD_SPECIAL | KAVIO_TOKENIZE_PARSE_SPECIAL;
constexpr uint32_t kDetokenizeFlags = KAVIO_DETOKENIZE_RENDER_SPECIAL;

// The text is at most kMaxTextBytes long; reads at most one byte past it.
bool text_within_limit(const char* call, const char* what, int64_t index, const char* text) {
    // strnlen stops at kMaxTextBytes + 1, so a text of exactly 67108864 bytes passes, and a longer
    // one yields 67108865 and fails without a scan of its remainder.
    if (::strnlen(text, kMaxTextBytes + 1) <= kMaxTextBytes) return true;
    // A negative index marks a lone text, whose message then carries no position.
    if (index < 0) {
        KAVIO_ERROR("{}: {} is longer than {} bytes (the limit of one text)", call, what,
                    kMaxTextBytes);
    } else {
        KAVIO_ERROR("{}: {} {} is longer than {} bytes (the limit of one text)", call, what, index,
                    kMaxTextBytes);
    }
    return false;
}

}  // namespace

bool tokenize_input_valid(const char* call, const kavio_TokenizeInput& input) {
    // The mask leaves only unknown bits: flags 0x5 against the known 0x3 leaves 0x4, which is
    // refused and logged.
    if ((input.flags & ~kTokenizeFlags) != 0) {
        KAVIO_ERROR("{}: unknown flag bits 0x{:x} (known: 0x{:x})", call,
                    input.flags & ~kTokenizeFlags, kTokenizeFlags);
        return false;
    }
    return text_within_limit(call, "text", -1, input.text);
}

int tokenize_checks(const char* call, const kavio_TokenizeInput* input, kavio_TokenizeOutput* output) {
    if (output == nullptr) return refuse("output is NULL");
    // Cleared before the input is looked at, so a caller refused for a NULL input or text still
    // finds a NULL token_ids and a zero count.
    std::memset(output, 0, sizeof(*output));
    if (input == nullptr) return refuse("input is NULL");
    if (input->text == nullptr) return refuse("text is NULL");
    return tokenize_input_valid(call, *input) ? KAVIO_OK : KAVIO_ERROR_INVALID_ARGUMENT;
}

bool detokenize_input_valid(const char* call, const kavio_DetokenizeInput& input) {
    if ((input.flags & ~kDetokenizeFlags) != 0) {
        KAVIO_ERROR("{}: unknown flag bits 0x{:x} (known: 0x{:x})", call,
                    input.flags & ~kDetokenizeFlags, kDetokenizeFlags);
        return false;
    }
    if (input.token_count < 0 || input.token_count > kMaxDetokenizeTokens) {
        KAVIO_ERROR("{}: token_count {} is outside 0..{} (the limit of one call)", call,
                    input.token_count, kMaxDetokenizeTokens);
        return false;
    }
    // Zero ids may come with a NULL pointer; only a positive count needs the array.
    if (input.token_count > 0 && input.token_ids == nullptr) {
        KAVIO_ERROR("{}: token_ids is NULL for {} ids", call, input.token_count);
        return false;
    }
    return true;
}

bool encode_text_input_valid(const char* call, const kavio_EmbeddingEncodeTextInput& input) {
    if (input.text_count < 1 || input.text_count > kMaxEncodeTexts) {
        KAVIO_ERROR("{}: text_count {} is outside 1..{} (the limit of one call)", call,
                    input.text_count, kMaxEncodeTexts);
        return false;
    }
    // Stops at the first bad entry, and passes i on so that the log line tells which text it was.
    for (int32_t i = 0; i < input.text_count; ++i) {
        if (input.texts[i] == nullptr) {
            KAVIO_ERROR("{}: text {} is NULL", call, i);
            return false;
        }
        if (!text_within_limit(call, "text", i, input.texts[i])) return false;
    }
    return true;
}

}  // namespace kavio
