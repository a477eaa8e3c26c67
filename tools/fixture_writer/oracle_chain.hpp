// The token chain that the "oracle" fixture model follows under greedy decoding.
//
// The oracle model's residual stream is just the one-hot embedding of the
// current token, so its next token depends only on the current token, never on
// the position or on earlier tokens:
//   - each chain token is followed by the next chain token;
//   - the last chain token is followed by EOS (</s>);
//   - BOS, EOS and every token that is not on the chain are followed by the
//     chain's first token, "▁Hello".
// So any prompt lands on the chain after at most one token. Ending the prompt
// with "Hello" yields the continuation below; ending it with another chain
// token continues from that token.
//
// oracle_quantized follows the same chain: its Q8_0 weights add a little of
// the attention and FFN results to the residual stream, which leaves every
// greedy choice far ahead of the next token.
//
// The ids are those of the shared fixture vocabulary, identical in every small
// fixture (oracle, oracle_nobos, oracle_quantized, random, recurrent, encdec):
// the writer refuses to write a model whose vocabulary disagrees with this
// table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavio::fixtures {

// Fixed ids at the start of the vocabulary.
inline constexpr std::int32_t kUnkId = 0;       // <unk>
inline constexpr std::int32_t kBosId = 1;       // <s>
inline constexpr std::int32_t kEosId = 2;       // </s>
inline constexpr std::int32_t kFirstByteId = 3; // <0x00>; byte b is kFirstByteId + b
inline constexpr std::int32_t kImStartId = 259; // <|im_start|> (control)
inline constexpr std::int32_t kImEndId = 260;   // <|im_end|> (control, end of turn)

// Number of tokens in the small fixtures' vocabulary.
inline constexpr std::int32_t kVocabSize = 286;

constexpr std::int32_t byte_token(std::uint8_t b) { return kFirstByteId + b; }

struct ChainToken {
    std::int32_t id;
    const char* text; // the token's text as stored in the vocabulary
};

// The chain in order, after BOS. Its last entry is EOS.
inline constexpr ChainToken kChain[] = {
    {266, "\xE2\x96\x81Hello"},   // "▁Hello" (chain start)
    {271, "\xE2\x96\x81world"},   // "▁world"
    {272, ","},
    {275, "\xE2\x96\x81the"},     // "▁the"
    {278, "\xE2\x96\x81" "caf"},  // "▁caf"
    {byte_token(0xC3), "<0xC3>"}, // first byte of "é"
    {byte_token(0xA9), "<0xA9>"}, // second byte of "é"
    {280, "\xE2\x96\x81is"},      // "▁is"
    {284, "\xE2\x96\x81open"},    // "▁open"
    {285, "."},
    {261, "\xE2\x96\x81"},        // "▁", a lone space
    {byte_token(0xF0), "<0xF0>"}, // U+1F600 (grinning face), 4 bytes
    {byte_token(0x9F), "<0x9F>"},
    {byte_token(0x98), "<0x98>"},
    {byte_token(0x80), "<0x80>"},
    {kEosId, "</s>"},
};
inline constexpr std::size_t kChainLength = sizeof(kChain) / sizeof(kChain[0]);

inline constexpr std::int32_t kChainStartId = 266; // "▁Hello"

// The whole chain, detokenized without special tokens (leading space removed).
inline constexpr const char* kChainText = "Hello world, the caf\xC3\xA9 is open. \xF0\x9F\x98\x80";

// What greedy decoding prints (token pieces concatenated, EOS excluded) after a
// prompt ending in "Hello".
inline constexpr const char* kContinuationAfterHello = " world, the caf\xC3\xA9 is open. \xF0\x9F\x98\x80";

// The chain's successor rule, as the oracle weights encode it.
constexpr std::int32_t oracle_successor(std::int32_t token) {
    for (std::size_t i = 0; i + 1 < kChainLength; ++i) {
        if (kChain[i].id == token) return kChain[i + 1].id;
    }
    return kChainStartId;
}

} // namespace kavio::fixtures
