// The byte-level BPE fixture ("bpe"): architecture "llama" with small random
// weights and a GPT-2 style tokenizer (tokenizer model "gpt2", pre-tokenizer
// "gpt-2"), so the tests see the third kind of vocabulary next to SPM (the
// oracle family) and WordPiece (the bert family).
//
// Vocabulary: id 0 is "<|endoftext|>" (control; BOS and EOS, added with
// add_special: add_bos_token is true), ids 1..256 are the 256 bytes in
// GPT-2's byte-to-character spelling (byte b has id 1 + b, so every text
// tokenizes), then the pieces of kBpeMerges in order. "hello world" becomes
// "hello" "Ġworld".
#pragma once

#include <cstdint>

namespace kavio::fixtures {

inline constexpr std::int32_t kBpeEndOfTextId = 0;
inline constexpr std::int32_t kBpeFirstByteId = 1;
inline constexpr std::uint32_t kBpeTrainedContext = 256;

// "left right" pairs, highest priority first; each adds the piece left+right.
inline constexpr const char* kBpeMerges[] = {
    "h e", "l l", "he ll", "hell o", "\xC4\xA0 w", "o r", "\xC4\xA0w or", "l d", "\xC4\xA0wor ld",
};

}  // namespace kavio::fixtures
