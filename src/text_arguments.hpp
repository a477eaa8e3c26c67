// Checks of the text entry points' inputs (tokenize, detokenize, embeddings
// from text): flags and the bounds on sizes and counts. Each failed check
// logs an error line naming the call and the limit, so that it also becomes
// the call's last error when run inside the call frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavio/kavio.h"

namespace kavio {

// Most bytes of one text to tokenize or embed (64 MiB).
inline constexpr std::size_t kMaxTextBytes = std::size_t{64} << 20;
// Most ids of one detokenize call (16 Mi).
inline constexpr int32_t kMaxDetokenizeTokens = int32_t{1} << 24;
// Most texts of one kavio_embedding_encode_text call.
inline constexpr int32_t kMaxEncodeTexts = 65536;

// The flags are known KAVIO_TOKENIZE_* bits and input.text (non-NULL) is at
// most kMaxTextBytes long.
bool tokenize_input_valid(const char* call, const kavio_TokenizeInput& input);

// The checks of a tokenize entry point, inside its call frame: a given output
// (then zeroed), a given input and text, then tokenize_input_valid. Returns
// KAVIO_OK or KAVIO_ERROR_INVALID_ARGUMENT.
int tokenize_checks(const char* call, const kavio_TokenizeInput* input, kavio_TokenizeOutput* output);

// The flags are known KAVIO_DETOKENIZE_* bits, token_count is 0..
// kMaxDetokenizeTokens and token_ids is given when it is positive.
bool detokenize_input_valid(const char* call, const kavio_DetokenizeInput& input);

// text_count is 1..kMaxEncodeTexts (checked before any entry is read), and
// every entry is non-NULL and at most kMaxTextBytes long. texts is non-NULL.
bool encode_text_input_valid(const char* call, const kavio_EmbeddingEncodeTextInput& input);

}  // namespace kavio
