// kavio_fixture_writer: writes small, deterministic GGUF models for the test
// suite (and one larger model for benchmarks). Nothing is downloaded: the
// vocabulary and all weights are generated here.
//
//   kavio_fixture_writer <kind> <out.gguf>
//
// kinds: oracle, oracle_nobos, oracle_long, random, recurrent, encdec, llama_embed,
// quantized, bpe, bench, the encoder-only kinds of embedding_writer.cpp, the
// multimodal projectors of vlm_writer.cpp and narrow_out of
// narrow_output_writer.cpp.
// See oracle_chain.hpp for what the oracle model generates,
// embedding_vocab.hpp for the embedding and reranking models, bpe_vocab.hpp
// for the byte-level BPE model and
// vlm_fixtures.hpp for the projectors.

#include "bpe_vocab.hpp"
#include "embedding_vocab.hpp"
#include "model_file.hpp"
#include "oracle_chain.hpp"

#include <ggml.h>
#include <gguf.h>
#include <llama.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavio::fixtures::writer {
// The multimodal projectors; vlm_writer.cpp. Returns false for a kind it does
// not write.
bool write_vlm_kind(const std::string& kind, const std::string& path);
} // namespace kavio::fixtures::writer

namespace {

namespace fx = kavio::fixtures;
using namespace kavio::fixtures::writer;

// ChatML, which llama.cpp's built-in template engine recognises.
const char* const kChatTemplate =
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\n' + message['content'] + '<|im_end|>' + '\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}";

// ---------------------------------------------------------------------------
// Vocabulary: SPM style with byte fallback.

// The shared vocabulary. With min_size above the base size it is extended with
// synthetic lowercase pieces ("a", "▁a", "ab", "▁ab", ...) until it has exactly
// min_size tokens; the base ids never change.
Vocab build_vocab(std::size_t min_size) {
    Vocab v;
    v.add("<unk>", 0.0f, kUnknown);
    v.add("<s>", 0.0f, kControl);
    v.add("</s>", 0.0f, kControl);
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof(name), "<0x%02X>", b);
        v.add(name, 0.0f, kByte);
    }
    v.add("<|im_start|>", 0.0f, kControl);
    v.add("<|im_end|>", 0.0f, kControl);
    const std::string sp = kSpace;
    for (const std::string& piece : {sp + "Hello", sp + "world", std::string(","), sp + "the", sp + "caf", sp + "is",
                                     sp + "open", std::string(".")}) {
        v.add_piece(piece);
    }

    if (v.tokens.size() != static_cast<std::size_t>(fx::kVocabSize)) {
        throw std::logic_error("base vocabulary size disagrees with oracle_chain.hpp");
    }

    // Synthetic filler: all pieces of length 1, 2, 3, ... over 'a'..'z', each
    // bare and with a leading space, in a fixed order. Shorter pieces come
    // first, so each add_piece() adds at most one new token.
    std::vector<std::string> level = {""};
    while (v.tokens.size() < min_size) {
        std::vector<std::string> next;
        for (const std::string& stem : level) {
            for (char c = 'a'; c <= 'z'; ++c) next.push_back(stem + c);
        }
        for (const std::string& s : next) {
            if (v.tokens.size() >= min_size) break;
            v.add_piece(s);
            if (v.tokens.size() >= min_size) break;
            v.add_piece(kSpace + s);
        }
        level = std::move(next);
    }
    return v;
}

// Fails loudly if the vocabulary does not match the documented chain.
void check_chain_ids(const Vocab& v) {
    for (const fx::ChainToken& t : fx::kChain) {
        auto it = v.ids.find(t.text);
        if (it == v.ids.end() || it->second != t.id) {
            throw std::logic_error(std::string("vocabulary disagrees with oracle_chain.hpp at ") + t.text);
        }
    }
    if (v.ids.at("<s>") != fx::kBosId || v.ids.at("</s>") != fx::kEosId || v.ids.at("<unk>") != fx::kUnkId ||
        v.ids.at("<|im_start|>") != fx::kImStartId || v.ids.at("<|im_end|>") != fx::kImEndId ||
        v.ids.at("<0x00>") != fx::kFirstByteId) {
        throw std::logic_error("special token ids disagree with oracle_chain.hpp");
    }
}

// The shared SPM vocabulary's metadata.
void add_spm_vocab(ModelFile& f, const Vocab& v, bool add_bos) {
    gguf_context* g = f.gguf();
    f.add_tokens("llama", v);
    gguf_set_val_u32(g, "tokenizer.ggml.unknown_token_id", fx::kUnkId);
    gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", fx::kBosId);
    gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", fx::kEosId);
    gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", add_bos);
    gguf_set_val_bool(g, "tokenizer.ggml.add_eos_token", false);
    gguf_set_val_str(g, "tokenizer.chat_template", kChatTemplate);
    f.set_u32("vocab_size", static_cast<std::uint32_t>(v.tokens.size()));
}

// ---------------------------------------------------------------------------
// Vocabulary: byte-level BPE (bpe_vocab.hpp).

// GPT-2's spelling of byte b as one character, UTF-8 encoded: printable
// Latin-1 bytes stand for themselves, the others for U+0100 and up in order.
std::string bpe_byte_text(int b) {
    const bool itself = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    int cp = b;
    if (!itself) {
        int n = 0;
        for (int x = 0; x < b; ++x) {
            if (!((x >= 0x21 && x <= 0x7E) || (x >= 0xA1 && x <= 0xAC) || (x >= 0xAE && x <= 0xFF))) ++n;
        }
        cp = 256 + n;
    }
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

Vocab build_bpe_vocab() {
    Vocab v;
    v.add("<|endoftext|>", 0.0f, kControl);
    for (int b = 0; b < 256; ++b) v.add(bpe_byte_text(b), 0.0f, kNormal);
    for (const char* merge : fx::kBpeMerges) {
        std::string piece = merge;
        piece.erase(piece.find(' '), 1);
        v.add(piece, 0.0f, kNormal);
    }
    if (v.ids.at("<|endoftext|>") != fx::kBpeEndOfTextId || v.ids.at("!") != fx::kBpeFirstByteId + '!') {
        throw std::logic_error("BPE token ids disagree with bpe_vocab.hpp");
    }
    return v;
}

void add_bpe_vocab(ModelFile& f, const Vocab& v, bool add_bos) {
    gguf_context* g = f.gguf();
    f.add_tokens("gpt2", v);
    gguf_set_val_str(g, "tokenizer.ggml.pre", "gpt-2");
    std::vector<const char*> merges(std::begin(fx::kBpeMerges), std::end(fx::kBpeMerges));
    gguf_set_arr_str(g, "tokenizer.ggml.merges", merges.data(), merges.size());
    gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", fx::kBpeEndOfTextId);
    gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", fx::kBpeEndOfTextId);
    gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", add_bos);
    gguf_set_val_bool(g, "tokenizer.ggml.add_eos_token", false);
    f.set_u32("vocab_size", static_cast<std::uint32_t>(v.tokens.size()));
}

// ---------------------------------------------------------------------------
// Llama architecture, parameterised by sizes and a weight policy.

enum class Policy {
    // One-hot embeddings, zero attention output and FFN down projections, and
    // an output matrix encoding fx::oracle_successor (see oracle_chain.hpp).
    oracle,
    // Everything random (normal, LlamaConfig::init_std), norms one.
    random,
};

struct LlamaConfig {
    std::size_t n_vocab;
    std::int64_t n_embd;
    int n_layer;
    int n_head;
    std::int64_t n_ff;
    std::uint32_t n_ctx;
    ggml_type matrix_type; // type of the 2-D weights; norms are always F32
    Policy policy;
    bool add_bos;
    const char* name;
    float init_std = kInitStd;      // spread of the random weights
    std::int32_t pooling_type = -1; // llama_pooling_type written to the metadata; -1: none written
    ggml_type ffn_type = GGML_TYPE_COUNT; // type of the FFN matrices; COUNT: matrix_type
    int n_head_kv = 0;                    // key/value heads (grouped-query attention); 0: n_head
    bool bpe = false;                     // the BPE vocabulary instead of the SPM one (n_vocab unused)
};

// general.file_type (llama_ftype) of a model whose 2-D weights are `t`.
std::uint32_t file_type_of(ggml_type t) {
    switch (t) {
    case GGML_TYPE_F16: return 1;
    case GGML_TYPE_Q4_0: return 2;
    case GGML_TYPE_Q8_0: return 7;
    default: return 0;
    }
}

void write_llama(const LlamaConfig& c, const std::string& path) {
    const Vocab vocab = c.bpe ? build_bpe_vocab() : build_vocab(c.n_vocab);
    if (!c.bpe) check_chain_ids(vocab);
    const std::int64_t n_vocab = static_cast<std::int64_t>(vocab.tokens.size());
    if (c.policy == Policy::oracle && c.n_embd < n_vocab) throw std::logic_error("oracle needs n_embd >= n_vocab");

    ModelFile f("llama", kSeed);
    gguf_set_val_str(f.gguf(), "general.name", c.name);
    gguf_set_val_u32(f.gguf(), "general.file_type", file_type_of(c.matrix_type));
    f.set_u32("context_length", c.n_ctx);
    f.set_u32("embedding_length", static_cast<std::uint32_t>(c.n_embd));
    f.set_u32("block_count", static_cast<std::uint32_t>(c.n_layer));
    f.set_u32("feed_forward_length", static_cast<std::uint32_t>(c.n_ff));
    f.set_u32("attention.head_count", static_cast<std::uint32_t>(c.n_head));
    const int n_head_kv = c.n_head_kv > 0 ? c.n_head_kv : c.n_head;
    const std::int64_t n_embd_kv = c.n_embd / c.n_head * n_head_kv;
    f.set_u32("attention.head_count_kv", static_cast<std::uint32_t>(n_head_kv));
    f.set_u32("rope.dimension_count", static_cast<std::uint32_t>(c.n_embd / c.n_head));
    f.set_f32("rope.freq_base", 10000.0f);
    f.set_f32("attention.layer_norm_rms_epsilon", 1e-5f);
    if (c.pooling_type >= 0) f.set_u32("pooling_type", static_cast<std::uint32_t>(c.pooling_type));
    if (c.bpe) {
        add_bpe_vocab(f, vocab, c.add_bos);
    } else {
        add_spm_vocab(f, vocab, c.add_bos);
    }

    const ggml_type mt = c.matrix_type;
    const ggml_type ft = c.ffn_type == GGML_TYPE_COUNT ? mt : c.ffn_type;
    const bool oracle = c.policy == Policy::oracle;
    if (oracle) {
        f.add_tensor("token_embd.weight", mt, c.n_embd, n_vocab,
                     [](std::int64_t i0, std::int64_t tok) { return i0 == tok ? 1.0f : 0.0f; });
    } else {
        f.add_normal("token_embd.weight", mt, c.n_embd, n_vocab, c.init_std);
    }
    f.add_const("output_norm.weight", GGML_TYPE_F32, c.n_embd, 0, 1.0f);
    if (oracle) {
        // Row u holds the logit weights of token u; after the final RMS norm the
        // hidden state is sqrt(n_embd) * e_t, so logit(u) > 0 only if u follows t.
        const std::int64_t n_tokens = n_vocab;
        f.add_tensor("output.weight", mt, c.n_embd, n_vocab, [n_tokens](std::int64_t t, std::int64_t u) {
            return t < n_tokens && fx::oracle_successor(static_cast<std::int32_t>(t)) == u ? 1.0f : 0.0f;
        });
    } else {
        f.add_normal("output.weight", mt, c.n_embd, n_vocab, c.init_std);
    }

    for (int il = 0; il < c.n_layer; ++il) {
        f.add_const(blk(il, "attn_norm.weight"), GGML_TYPE_F32, c.n_embd, 0, 1.0f);
        f.add_normal(blk(il, "attn_q.weight"), mt, c.n_embd, c.n_embd, c.init_std);
        f.add_normal(blk(il, "attn_k.weight"), mt, c.n_embd, n_embd_kv, c.init_std);
        f.add_normal(blk(il, "attn_v.weight"), mt, c.n_embd, n_embd_kv, c.init_std);
        // The oracle keeps real attention and FFN computations but discards
        // their results, so the residual stream stays the token's embedding.
        if (oracle) {
            f.add_const(blk(il, "attn_output.weight"), mt, c.n_embd, c.n_embd, 0.0f);
        } else {
            f.add_normal(blk(il, "attn_output.weight"), mt, c.n_embd, c.n_embd, c.init_std);
        }
        f.add_const(blk(il, "ffn_norm.weight"), GGML_TYPE_F32, c.n_embd, 0, 1.0f);
        f.add_normal(blk(il, "ffn_gate.weight"), ft, c.n_embd, c.n_ff, c.init_std);
        f.add_normal(blk(il, "ffn_up.weight"), ft, c.n_embd, c.n_ff, c.init_std);
        if (oracle) {
            f.add_const(blk(il, "ffn_down.weight"), ft, c.n_ff, c.n_embd, 0.0f);
        } else {
            f.add_normal(blk(il, "ffn_down.weight"), ft, c.n_ff, c.n_embd, c.init_std);
        }
    }
    f.write(path);
}

LlamaConfig oracle_config(bool add_bos) {
    // One-hot embeddings need n_embd >= n_vocab; round up to whole 64s.
    const std::int64_t n_embd = (fx::kVocabSize + 63) / 64 * 64;
    return {fx::kVocabSize, n_embd, 2, 4, 64, 256, GGML_TYPE_F32, Policy::oracle, add_bos,
            add_bos ? "kavio oracle" : "kavio oracle (no BOS)"};
}

// The oracle with a trained context of ten million tokens, whose full cache
// (2560 bytes a token) would take 25.6 GB: a context of "the model's own"
// size must be fitted to free memory.
LlamaConfig oracle_long_config() {
    LlamaConfig c = oracle_config(true);
    c.n_ctx = 10'000'000;
    c.name = "kavio oracle (long context)";
    return c;
}

LlamaConfig random_config() {
    return {fx::kVocabSize, 64, 2, 4, 176, 256, GGML_TYPE_F32, Policy::random, true, "kavio random"};
}

// A decoder used for embeddings: last-token pooling in its metadata, weights
// large enough that a token's vector depends on the tokens before it.
LlamaConfig llama_embed_config() {
    LlamaConfig c{fx::kVocabSize, fx::kLlamaEmbedWidth, 2, 4, 64, fx::kLlamaEmbedTrainedContext, GGML_TYPE_F32,
                  Policy::random, true, "kavio llama embed"};
    c.init_std = 0.2f;
    c.pooling_type = 3; // LLAMA_POOLING_TYPE_LAST
    return c;
}

// Quantized weights in shapes ggml's AMX matmul takes: every matrix has rows
// of whole 32-value blocks and a multiple of 32 rows (n_embd 64, n_ff 128,
// 512 tokens). Q8_0 everywhere but the FFN, which is Q4_0, so one model runs
// both kinds of kernel.
LlamaConfig quantized_config() {
    LlamaConfig c{512, 64, 2, 4, 128, 256, GGML_TYPE_Q8_0, Policy::random, true, "kavio quantized"};
    c.init_std = 0.2f;
    c.ffn_type = GGML_TYPE_Q4_0;
    return c;
}

// The byte-level BPE model of bpe_vocab.hpp.
LlamaConfig bpe_config() {
    LlamaConfig c{0, 64, 2, 4, 64, fx::kBpeTrainedContext, GGML_TYPE_F32, Policy::random, true, "kavio bpe"};
    c.bpe = true;
    return c;
}

LlamaConfig bench_config() {
    return {32000, 1024, 16, 16, 2816, 2048, GGML_TYPE_F16, Policy::random, true, "kavio bench 250M"};
}

// Attention benchmark models (~150M parameters, 8 layers, n_embd 1024): one
// shape per kind, "attn_h<head size>_g<query heads per KV head>", Q8_0, and
// the g4 shape again in Q4_0 ("_q4"). Written by the writer itself, so they
// take seconds.
bool attention_bench_config(const std::string& kind, LlamaConfig& out) {
    struct Shape {
        const char* kind;
        int n_head;
        int n_head_kv;
        ggml_type type;
    };
    static const Shape shapes[] = {
        {"attn_h64_g1", 16, 16, GGML_TYPE_Q8_0},  {"attn_h64_g4", 16, 4, GGML_TYPE_Q8_0},
        {"attn_h64_g8", 16, 2, GGML_TYPE_Q8_0},   {"attn_h128_g4", 8, 2, GGML_TYPE_Q8_0},
        {"attn_h64_g4_q4", 16, 4, GGML_TYPE_Q4_0},
    };
    for (const Shape& s : shapes) {
        if (kind != s.kind) continue;
        out = {32000, 1024, 8, s.n_head, 2816, 8192, s.type, Policy::random, true, s.kind};
        out.n_head_kv = s.n_head_kv;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Mamba: a recurrent (state space) model.

void write_mamba(const std::string& path) {
    const Vocab vocab = build_vocab(fx::kVocabSize);
    check_chain_ids(vocab);
    const std::int64_t n_vocab = static_cast<std::int64_t>(vocab.tokens.size());
    const std::int64_t n_embd = 64, d_inner = 2 * n_embd, d_state = 16, d_conv = 4, dt_rank = 4;
    const int n_layer = 2;

    ModelFile f("mamba", kSeed + 1);
    gguf_set_val_str(f.gguf(), "general.name", "kavio recurrent");
    gguf_set_val_u32(f.gguf(), "general.file_type", 0);
    f.set_u32("context_length", 256);
    f.set_u32("embedding_length", n_embd);
    f.set_u32("block_count", n_layer);
    f.set_u32("feed_forward_length", 0);
    f.set_u32("attention.head_count", 0);
    f.set_u32("ssm.conv_kernel", d_conv);
    f.set_u32("ssm.inner_size", d_inner);
    f.set_u32("ssm.state_size", d_state);
    f.set_u32("ssm.time_step_rank", dt_rank);
    f.set_f32("attention.layer_norm_rms_epsilon", 1e-5f);
    add_spm_vocab(f, vocab, true);

    const ggml_type t = GGML_TYPE_F32;
    f.add_normal("token_embd.weight", t, n_embd, n_vocab, kInitStd);
    f.add_const("output_norm.weight", t, n_embd, 0, 1.0f);
    f.add_normal("output.weight", t, n_embd, n_vocab, kInitStd);
    for (int il = 0; il < n_layer; ++il) {
        f.add_const(blk(il, "attn_norm.weight"), t, n_embd, 0, 1.0f);
        f.add_normal(blk(il, "ssm_in.weight"), t, n_embd, 2 * d_inner, kInitStd);
        f.add_normal(blk(il, "ssm_conv1d.weight"), t, d_conv, d_inner, 0.2f);
        f.add_const(blk(il, "ssm_conv1d.bias"), t, d_inner, 0, 0.0f);
        f.add_normal(blk(il, "ssm_x.weight"), t, d_inner, dt_rank + 2 * d_state, kInitStd);
        f.add_normal(blk(il, "ssm_dt.weight"), t, dt_rank, d_inner, kInitStd);
        // softplus(-4.6) ~ 0.01: a short, stable time step.
        f.add_const(blk(il, "ssm_dt.bias"), t, d_inner, 0, -4.6f);
        // A = -exp(A_log) with the usual A_log = log(1..d_state): decaying states.
        f.add_tensor(blk(il, "ssm_a"), t, d_state, d_inner,
                     [](std::int64_t s, std::int64_t) { return -static_cast<float>(s + 1); });
        f.add_const(blk(il, "ssm_d"), t, d_inner, 0, 1.0f);
        f.add_normal(blk(il, "ssm_out.weight"), t, d_inner, n_embd, kInitStd);
    }
    f.write(path);
}

// ---------------------------------------------------------------------------
// T5: an encoder-decoder model.

void write_t5(const std::string& path) {
    const Vocab vocab = build_vocab(fx::kVocabSize);
    check_chain_ids(vocab);
    const std::int64_t n_vocab = static_cast<std::int64_t>(vocab.tokens.size());
    const std::int64_t n_embd = 64, n_ff = 128, n_buckets = 32;
    const int n_head = 4, n_layer = 2;

    ModelFile f("t5", kSeed + 2);
    gguf_set_val_str(f.gguf(), "general.name", "kavio encdec");
    gguf_set_val_u32(f.gguf(), "general.file_type", 0);
    f.set_u32("context_length", 256);
    f.set_u32("embedding_length", n_embd);
    f.set_u32("block_count", n_layer);
    f.set_u32("feed_forward_length", n_ff);
    f.set_u32("attention.head_count", n_head);
    f.set_u32("attention.head_count_kv", n_head);
    f.set_u32("attention.relative_buckets_count", n_buckets);
    f.set_f32("attention.layer_norm_rms_epsilon", 1e-6f);
    f.set_u32("decoder_start_token_id", fx::kBosId);
    add_spm_vocab(f, vocab, true);

    const ggml_type t = GGML_TYPE_F32;
    f.add_normal("token_embd.weight", t, n_embd, n_vocab, 1.0f);
    f.add_const("enc.output_norm.weight", t, n_embd, 0, 1.0f);
    f.add_const("dec.output_norm.weight", t, n_embd, 0, 1.0f);
    f.add_normal("output.weight", t, n_embd, n_vocab, kInitStd);
    for (const char* part : {"enc", "dec"}) {
        const std::string p(part);
        const bool dec = p == "dec";
        for (int il = 0; il < n_layer; ++il) {
            const std::string b = p + ".blk." + std::to_string(il) + ".";
            f.add_const(b + "attn_norm.weight", t, n_embd, 0, 1.0f);
            // Like T5 itself, only the first layer carries the relative position bias.
            if (il == 0) f.add_normal(b + "attn_rel_b.weight", t, n_head, n_buckets, 0.1f);
            for (const char* w : {"attn_q", "attn_k", "attn_v", "attn_o"}) {
                f.add_normal(b + w + ".weight", t, n_embd, n_embd, kInitStd);
            }
            if (dec) {
                f.add_const(b + "cross_attn_norm.weight", t, n_embd, 0, 1.0f);
                for (const char* w : {"cross_attn_q", "cross_attn_k", "cross_attn_v", "cross_attn_o"}) {
                    f.add_normal(b + w + ".weight", t, n_embd, n_embd, kInitStd);
                }
            }
            f.add_const(b + "ffn_norm.weight", t, n_embd, 0, 1.0f);
            f.add_normal(b + "ffn_gate.weight", t, n_embd, n_ff, kInitStd);
            f.add_normal(b + "ffn_up.weight", t, n_embd, n_ff, kInitStd);
            f.add_normal(b + "ffn_down.weight", t, n_ff, n_embd, kInitStd);
        }
    }
    f.write(path);
}

// ---------------------------------------------------------------------------
// Bench model: the llama writer at ~270M parameters, written as F16 next to
// the output and quantized to Q8_0.

void errors_only(ggml_log_level level, const char* text, void*) {
    if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

void write_bench(const std::string& path) {
    const std::string tmp = path + ".f16.tmp";
    write_llama(bench_config(), tmp);

    llama_log_set(errors_only, nullptr);
    llama_backend_init();
    llama_model_quantize_params qp = llama_model_quantize_default_params();
    qp.ftype = LLAMA_FTYPE_MOSTLY_Q8_0;
    qp.nthread = 0;
    const std::uint32_t rc = llama_model_quantize(tmp.c_str(), path.c_str(), &qp);
    std::remove(tmp.c_str());
    llama_backend_free();
    if (rc != 0) throw std::runtime_error("llama_model_quantize failed");
}

int usage() {
    std::fprintf(stderr,
                 "usage: kavio_fixture_writer <kind> <out.gguf>\n"
                 "kinds: oracle, oracle_nobos, oracle_long, random, recurrent, encdec, llama_embed,\n"
                 "       quantized, bpe, bench, attn_h64_g1, attn_h64_g4, attn_h64_g8, attn_h128_g4,\n"
                 "       attn_h64_g4_q4,\n"
                 "       bert_mean, bert_nopool, reranker, reranker_template, bert_cls2,\n"
                 "       mmproj_vision, mmproj_audio, mmproj_both, mmproj_none, narrow_out\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return usage();
    const std::string kind = argv[1];
    const std::string out = argv[2];
    try {
        if (kind == "oracle") {
            write_llama(oracle_config(true), out);
        } else if (kind == "oracle_nobos") {
            write_llama(oracle_config(false), out);
        } else if (kind == "oracle_long") {
            write_llama(oracle_long_config(), out);
        } else if (kind == "random") {
            write_llama(random_config(), out);
        } else if (kind == "recurrent") {
            write_mamba(out);
        } else if (kind == "encdec") {
            write_t5(out);
        } else if (kind == "llama_embed") {
            write_llama(llama_embed_config(), out);
        } else if (kind == "quantized") {
            write_llama(quantized_config(), out);
        } else if (kind == "bpe") {
            write_llama(bpe_config(), out);
        } else if (kind == "bench") {
            write_bench(out);
        } else if (LlamaConfig attention{}; attention_bench_config(kind, attention)) {
            write_llama(attention, out);
        } else if (!write_embedding_kind(kind, out) && !write_vlm_kind(kind, out) &&
                   !write_narrow_output_kind(kind, out)) {
            return usage();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kavio_fixture_writer: %s: %s\n", kind.c_str(), e.what());
        std::remove(out.c_str());
        return 1;
    }
    return 0;
}
