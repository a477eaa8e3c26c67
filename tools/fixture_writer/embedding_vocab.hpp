// The embedding and reranking fixtures: their WordPiece vocabulary, shapes and
// token layouts.
//
// Encoder-only (architecture "bert", tokenizer model "bert", i.e. llama.cpp's
// WPM tokenizer), all with the same deterministic random encoder weights:
//   bert_mean          mean pooling in the metadata (bert.pooling_type = 1), no
//                      classifier head
//   bert_nopool        the same encoder without pooling of its own
//                      (bert.pooling_type = 0), so the caller pools per token
//   reranker           cross-encoder: CLS vector -> tanh(cls) -> cls.output, one
//                      output (one classifier label), rank pooling (4)
//   reranker_template  the same, plus the "rerank" chat template below
//   bert_cls2          the reranker's encoder with a classifier head of two
//                      outputs (two labels): a model that cannot rerank
// Decoder (architecture "llama", the SPM vocabulary of oracle_chain.hpp):
//   llama_embed        random weights, last-token pooling in the metadata
//                      (llama.pooling_type = 3)
//
// llama.cpp has no way to express "no classifier head" through
// llama_model_n_cls_out: it reports the number of classifier labels, and 1 for
// every model without labels, head or not. So bert_mean, bert_nopool and
// llama_embed all report 1; only bert_cls2 reports something other than 1.
//
// The vocabulary keeps the ids of the usual uncased BERT vocabulary for its
// special tokens ([PAD] 0, [UNK] 100, [CLS] 101, [SEP] 102, [MASK] 103, with
// [unused0] ... [unused98] in between), followed by a few word pieces. Word
// starts are stored with a leading "▁" (as llama.cpp's converter stores them),
// continuation pieces bare (the "##" dropped). The tokenizer lowercases, splits
// off punctuation, and maps a word it cannot cover completely to [UNK].
//
// Tokenizer flags: BOS = [CLS], SEP = [SEP], no EOS token (llama_vocab_eos is
// -1); add_bos, add_eos and add_sep are all true. With add_special,
// llama_tokenize produces [CLS] ... [SEP] (the WPM tokenizer adds both
// regardless of the flags). So a (query, document) pair becomes:
//   without a template (separator = EOS, or SEP when there is no EOS):
//     [CLS] query [SEP] [SEP] document [SEP]
//   with kRerankTemplate, tokenized with add_special and parse_special:
//     [CLS] query [SEP] query [SEP] document [SEP]
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavio::fixtures {

// Encoder shape (all encoder-only fixtures).
inline constexpr std::int32_t kBertWidth = 32;           // n_embd
inline constexpr std::int32_t kBertTrainedContext = 64;  // n_ctx_train: longest row / pair
inline constexpr std::int32_t kBertLayers = 2;
inline constexpr std::int32_t kBertHeads = 4;

// llama_embed's shape.
inline constexpr std::int32_t kLlamaEmbedWidth = 32;
inline constexpr std::int32_t kLlamaEmbedTrainedContext = 64;

// The "rerank" chat template of reranker_template (tokenizer.chat_template.rerank).
inline constexpr const char* kRerankTemplate = "{query}[SEP]{query}[SEP]{document}";

// A query and documents for reranking: on both rerankers, with either layout,
// their five scores are pairwise distinct and include negative and positive
// values.
inline constexpr const char* kRerankQuery = "what is a cat?";
inline constexpr const char* kRerankDocuments[] = {"the cat sat on the mat.", "the dog runs in the park.",
                                                   "hello world", "where does the fish swim?", "a cat"};

// Special tokens.
inline constexpr std::int32_t kWpPadId = 0;    // [PAD]
inline constexpr std::int32_t kWpUnusedId = 1; // [unused0]; [unusedN] is 1 + N, N < 99
inline constexpr std::int32_t kWpUnkId = 100;  // [UNK]
inline constexpr std::int32_t kWpClsId = 101;  // [CLS], the BOS token
inline constexpr std::int32_t kWpSepId = 102;  // [SEP]
inline constexpr std::int32_t kWpMaskId = 103; // [MASK]

// The word pieces, in id order from kWpFirstPieceId.
inline constexpr std::int32_t kWpFirstPieceId = 104;
inline constexpr const char* kWpPieces[] = {
    "\xE2\x96\x81the",   "\xE2\x96\x81" "cat",  "\xE2\x96\x81sat",   "\xE2\x96\x81on",    "\xE2\x96\x81mat",
    "\xE2\x96\x81" "a",  "\xE2\x96\x81" "dog",  "\xE2\x96\x81runs",  "\xE2\x96\x81in",    "\xE2\x96\x81park",
    "\xE2\x96\x81what",  "\xE2\x96\x81is",      "\xE2\x96\x81hello", "\xE2\x96\x81world", "\xE2\x96\x81play",
    "ing",               "s",                   "\xE2\x96\x81.",     "\xE2\x96\x81,",     "\xE2\x96\x81?",
    "\xE2\x96\x81where", "\xE2\x96\x81" "does", "\xE2\x96\x81sleep", "\xE2\x96\x81" "fish", "\xE2\x96\x81swim",
};
inline constexpr std::int32_t kWpVocabSize =
    kWpFirstPieceId + static_cast<std::int32_t>(sizeof(kWpPieces) / sizeof(kWpPieces[0]));

// Some words, for hand-built token rows.
inline constexpr std::int32_t kWpThe = 104;   // "the"
inline constexpr std::int32_t kWpCat = 105;   // "cat"
inline constexpr std::int32_t kWpSat = 106;   // "sat"
inline constexpr std::int32_t kWpOn = 107;    // "on"
inline constexpr std::int32_t kWpMat = 108;   // "mat"
inline constexpr std::int32_t kWpDog = 110;   // "dog"
inline constexpr std::int32_t kWpPark = 113;  // "park"
inline constexpr std::int32_t kWpWhat = 114;  // "what"
inline constexpr std::int32_t kWpIs = 115;    // "is"
inline constexpr std::int32_t kWpHello = 116; // "hello"
inline constexpr std::int32_t kWpWorld = 117; // "world"
inline constexpr std::int32_t kWpPlay = 118;  // "play" ("playing" is play + ing)
inline constexpr std::int32_t kWpIng = 119;   // "ing", continuation only
inline constexpr std::int32_t kWpS = 120;     // "s", continuation only ("cats" is cat + s)
inline constexpr std::int32_t kWpPeriod = 121; // "."
inline constexpr std::int32_t kWpQuestion = 123; // "?"

namespace detail {
constexpr bool same_text(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}
constexpr bool piece_is(std::int32_t id, const char* text) { return same_text(kWpPieces[id - kWpFirstPieceId], text); }
} // namespace detail

static_assert(detail::piece_is(kWpThe, "\xE2\x96\x81the") && detail::piece_is(kWpCat, "\xE2\x96\x81" "cat") &&
                  detail::piece_is(kWpSat, "\xE2\x96\x81sat") && detail::piece_is(kWpOn, "\xE2\x96\x81on") &&
                  detail::piece_is(kWpMat, "\xE2\x96\x81mat") && detail::piece_is(kWpDog, "\xE2\x96\x81" "dog") &&
                  detail::piece_is(kWpPark, "\xE2\x96\x81park") && detail::piece_is(kWpWhat, "\xE2\x96\x81what") &&
                  detail::piece_is(kWpIs, "\xE2\x96\x81is") && detail::piece_is(kWpHello, "\xE2\x96\x81hello") &&
                  detail::piece_is(kWpWorld, "\xE2\x96\x81world") && detail::piece_is(kWpPlay, "\xE2\x96\x81play") &&
                  detail::piece_is(kWpIng, "ing") && detail::piece_is(kWpS, "s") &&
                  detail::piece_is(kWpPeriod, "\xE2\x96\x81.") && detail::piece_is(kWpQuestion, "\xE2\x96\x81?"),
              "word ids disagree with kWpPieces");

} // namespace kavio::fixtures
