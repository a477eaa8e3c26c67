// The encoder-only fixtures: a small BERT with the WordPiece vocabulary of
// embedding_vocab.hpp, as an embedding model (mean pooling or none) and as a
// cross-encoder (rank pooling and a classifier head).

#include "embedding_vocab.hpp"
#include "model_file.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavio::fixtures::writer {
namespace {

namespace fx = kavio::fixtures;

// llama_pooling_type values as written to <arch>.pooling_type.
constexpr std::uint32_t kPoolNone = 0, kPoolMean = 1, kPoolRank = 4;

// Ids come from insertion order, so the add calls must stay in this sequence. The filler loop adds
// kWpUnkId - kWpUnusedId "[unusedN]" entries, numbered from 0, to push [UNK] onto its fixed id.
// With one entry fewer, every later token would move down by one.
Vocab build_wordpiece_vocab() {
    Vocab v;
    v.add("[PAD]", 0.0f, kControl);
    for (int i = 0; i < fx::kWpUnkId - fx::kWpUnusedId; ++i) v.add("[unused" + std::to_string(i) + "]", 0.0f, kControl);
    v.add("[UNK]", 0.0f, kUnknown);
    v.add("[CLS]", 0.0f, kControl);
    v.add("[SEP]", 0.0f, kControl);
    v.add("[MASK]", 0.0f, kControl);
    for (const char* piece : fx::kWpPieces) v.add(piece, 0.0f, kNormal);
    // The size is compared first and the ids after it. Checking the special tokens and the first
    // piece against the header's constants stops a file from being written with ids that the tests
    // would misread.
    if (v.tokens.size() != static_cast<std::size_t>(fx::kWpVocabSize) || v.ids.at("[PAD]") != fx::kWpPadId ||
        v.ids.at("[UNK]") != fx::kWpUnkId || v.ids.at("[CLS]") != fx::kWpClsId || v.ids.at("[SEP]") != fx::kWpSepId ||
        v.ids.at("[MASK]") != fx::kWpMaskId || v.ids.at(fx::kWpPieces[0]) != fx::kWpFirstPieceId) {
        throw std::logic_error("WordPiece vocabulary disagrees with embedding_vocab.hpp");
    }
    return v;
}

// Records the token list and the role of each special id. Keys set through the raw gguf handle are
// spelled out in full, while f.set_u32 stores its key under the model's architecture prefix.
void add_wordpiece_vocab(ModelFile& f, const Vocab& v) {
    gguf_context* g = f.gguf();
    f.add_tokens("bert", v);
    gguf_set_val_u32(g, "tokenizer.ggml.token_type_count", 2);
    gguf_set_val_u32(g, "tokenizer.ggml.padding_token_id", fx::kWpPadId);
    gguf_set_val_u32(g, "tokenizer.ggml.unknown_token_id", fx::kWpUnkId);
    // [CLS] serves as both BOS and CLS, so the two keys must carry the same id.
    gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", fx::kWpClsId);
    gguf_set_val_u32(g, "tokenizer.ggml.cls_token_id", fx::kWpClsId);
    gguf_set_val_u32(g, "tokenizer.ggml.seperator_token_id", fx::kWpSepId); // sic, llama.cpp's key
    gguf_set_val_u32(g, "tokenizer.ggml.mask_token_id", fx::kWpMaskId);
    gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", true);
    gguf_set_val_bool(g, "tokenizer.ggml.add_eos_token", true);
    gguf_set_val_bool(g, "tokenizer.ggml.add_sep_token", true);
    f.set_u32("vocab_size", static_cast<std::uint32_t>(v.tokens.size()));
}

// Filled by position in write_embedding_kind, so the order of the fields matters: a new one
// belongs at the end, with a default. Callers that stop after rerank_template get the small shape,
// while bench_bert lists all eight values.
struct BertConfig {
    const char* name;
    std::uint32_t pooling_type;
    int n_cls_out;            // classifier outputs (and labels); 0: no classifier head
    const char* rerank_template; // tokenizer.chat_template.rerank, or null
    // Shape; the defaults are the small test fixtures'.
    std::int64_t n_embd = fx::kBertWidth;
    int n_layer = fx::kBertLayers;
    // Attention splits the width evenly between the heads, so n_embd must be a multiple of n_head;
    // bench_bert has 384 / 12 = 32 values per head.
    int n_head = fx::kBertHeads;
    std::int64_t n_ctx = fx::kBertTrainedContext;
};

// The encoder's weights are the same in every variant (same seed, same names);
// they are large enough that every token's vector depends on the whole row.
void write_bert(const BertConfig& c, const std::string& path) {
    const Vocab vocab = build_wordpiece_vocab();
    const std::int64_t n_vocab = static_cast<std::int64_t>(vocab.tokens.size());
    const std::int64_t n_embd = c.n_embd, n_ff = 2 * c.n_embd, n_ctx = c.n_ctx;
    const int n_layer = c.n_layer;
    const float w_std = 1.0f / std::sqrt(static_cast<float>(n_embd)); // unit-variance outputs from unit inputs

    ModelFile f("bert", kSeed + 3);
    gguf_context* g = f.gguf();
    gguf_set_val_str(g, "general.name", c.name);
    gguf_set_val_u32(g, "general.file_type", 0);
    f.set_u32("context_length", static_cast<std::uint32_t>(n_ctx));
    f.set_u32("embedding_length", static_cast<std::uint32_t>(n_embd));
    f.set_u32("block_count", static_cast<std::uint32_t>(n_layer));
    f.set_u32("feed_forward_length", static_cast<std::uint32_t>(n_ff));
    f.set_u32("attention.head_count", static_cast<std::uint32_t>(c.n_head));
    f.set_f32("attention.layer_norm_epsilon", 1e-12f);
    // Turns off the causal mask, so each token attends to those after it as well as those before
    // it.
    f.set_bool("attention.causal", false);
    f.set_u32("pooling_type", c.pooling_type);
    if (c.n_cls_out > 0) {
        std::vector<std::string> labels;
        for (int i = 0; i < c.n_cls_out; ++i) labels.push_back("LABEL_" + std::to_string(i));
        // Holds pointers into the strings of labels, so it is filled only once labels has stopped
        // growing; a later push_back could reallocate and leave the pointers dangling. Two outputs
        // give LABEL_0 and LABEL_1.
        std::vector<const char*> texts;
        for (const std::string& l : labels) texts.push_back(l.c_str());
        gguf_set_arr_str(g, "bert.classifier.output_labels", texts.data(), texts.size());
    }
    add_wordpiece_vocab(f, vocab);
    if (c.rerank_template != nullptr) gguf_set_val_str(g, "tokenizer.chat_template.rerank", c.rerank_template);

    const ggml_type t = GGML_TYPE_F32;
    f.add_normal("token_embd.weight", t, n_embd, n_vocab, 1.0f);
    // The two rows match the token_type_count of 2 written with the vocabulary.
    f.add_normal("token_types.weight", t, n_embd, 2, 0.1f);
    // Positions are learned vectors, one row per position, so the row count must equal the
    // context_length written above.
    f.add_normal("position_embd.weight", t, n_embd, n_ctx, 0.5f);
    f.add_const("token_embd_norm.weight", t, n_embd, 0, 1.0f);
    f.add_const("token_embd_norm.bias", t, n_embd, 0, 0.0f);
    for (int il = 0; il < n_layer; ++il) {
        for (const char* w : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
            f.add_normal(blk(il, w) + ".weight", t, n_embd, n_embd, w_std);
            f.add_normal(blk(il, w) + ".bias", t, n_embd, 0, 0.05f);
        }
        f.add_const(blk(il, "attn_output_norm.weight"), t, n_embd, 0, 1.0f);
        f.add_const(blk(il, "attn_output_norm.bias"), t, n_embd, 0, 0.0f);
        f.add_normal(blk(il, "ffn_up.weight"), t, n_embd, n_ff, w_std);
        f.add_normal(blk(il, "ffn_up.bias"), t, n_ff, 0, 0.05f);
        // The spread follows the input width, which is n_ff here rather than n_embd. At a width of
        // 384, n_ff is 768 and the spread about 0.036, against about 0.051 for the matrices that
        // use w_std.
        f.add_normal(blk(il, "ffn_down.weight"), t, n_ff, n_embd, 1.0f / std::sqrt(static_cast<float>(n_ff)));
        f.add_normal(blk(il, "ffn_down.bias"), t, n_embd, 0, 0.05f);
        f.add_const(blk(il, "layer_output_norm.weight"), t, n_embd, 0, 1.0f);
        f.add_const(blk(il, "layer_output_norm.bias"), t, n_embd, 0, 0.0f);
    }
    // Uses the same condition as the label metadata above, so the number of labels and the rows of
    // cls.output.weight stay equal.
    if (c.n_cls_out > 0) {
        // Rank pooling: score = cls.output * tanh(cls * h_CLS + cls.bias) + cls.output.bias.
        f.add_normal("cls.weight", t, n_embd, n_embd, w_std);
        f.add_normal("cls.bias", t, n_embd, 0, 0.1f);
        f.add_normal("cls.output.weight", t, n_embd, c.n_cls_out, 1.5f);
        f.add_const("cls.output.bias", t, c.n_cls_out, 0, -1.5f);
    }
    f.write(path);
}

} // namespace

// Maps a kind to its configuration. An unknown kind returns false before anything is written,
// which lets main() offer the name to the next writer; a failure while writing leaves as an
// exception instead, so false never means a failed write.
bool write_embedding_kind(const std::string& kind, const std::string& path) {
    if (kind == "bert_mean") {
        write_bert({"kavio bert mean", kPoolMean, 0, nullptr}, path);
    } else if (kind == "bert_nopool") {
        write_bert({"kavio bert (no pooling)", kPoolNone, 0, nullptr}, path);
    } else if (kind == "reranker") {
        // A single output gives one relevance score per input; bert_cls2 takes the same rank
        // pooling path with two.
        write_bert({"kavio reranker", kPoolRank, 1, nullptr}, path);
    } else if (kind == "reranker_template") {
        write_bert({"kavio reranker (template)", kPoolRank, 1, fx::kRerankTemplate}, path);
    } else if (kind == "bench_bert") {
        // For benchmarks: a small sentence-embedding shape, mean pooling.
        write_bert({"kavio bench bert", kPoolMean, 0, nullptr, 384, 6, 12, 512}, path);
    } else if (kind == "bert_cls2") {
        write_bert({"kavio classifier (2 outputs)", kPoolRank, 2, nullptr}, path);
    } else {
        return false;
    }
    return true;
}

} // namespace kavio::fixtures::writer
