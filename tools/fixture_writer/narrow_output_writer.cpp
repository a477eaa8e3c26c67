// The narrow-output embedding fixture documented in narrow_output.hpp: vectors
// narrower than the hidden state, as sentence-embedding models with a dense
// projection have them.

#include "model_file.hpp"
#include "narrow_output.hpp"

#include <cmath>
#include <cstdint>
#include <string>

namespace kavio::fixtures::writer {
namespace {

namespace fx = kavio::fixtures;

// Builds the vocabulary first, because its size shapes the embedding table and the vocab_size key,
// then sets the metadata, adds the tensors and writes the file last. Weights depend on the model
// seed and the tensor name, so reordering the add_normal calls keeps their values, while renaming
// a tensor changes them.
void write_narrow_output(const std::string& path) {
    Vocab v;
    v.add("<unk>", 0.0f, kUnknown);
    v.add("<s>", 0.0f, kControl);
    v.add("</s>", 0.0f, kControl);
    // Ids follow insertion order: with three special tokens before it, "▁a" gets id 3, which
    // kNarrowFirstWordId must match, and "▁z" gets 28.
    for (char c = 'a'; c < 'a' + fx::kNarrowWords; ++c) v.add(std::string(kSpace) + c, -1.0f, kNormal);
    // Takes id 29, which makes n_vocab 30.
    v.add("<0x0A>", 0.0f, kByte);  // the newline, which llama.cpp looks up in every SPM vocabulary
    const std::int64_t n_vocab = static_cast<std::int64_t>(v.tokens.size());
    const std::int64_t n_embd = fx::kNarrowHiddenWidth, n_out = fx::kNarrowOutputWidth, n_ff = 2 * n_embd;
    const std::uint32_t n_head = 4;
    // One over the root of the input width, about 0.177 for 32, so that a product with
    // unit-variance inputs keeps a variance near 1.
    const float w_std = 1.0f / std::sqrt(static_cast<float>(n_embd));

    ModelFile f("lfm2", kSeed + 4);
    gguf_context* g = f.gguf();
    gguf_set_val_str(g, "general.name", "kavio narrow output");
    gguf_set_val_u32(g, "general.file_type", 0);
    f.set_u32("context_length", fx::kNarrowTrainedContext);
    f.set_u32("embedding_length", static_cast<std::uint32_t>(n_embd));
    f.set_u32("embedding_length_out", static_cast<std::uint32_t>(n_out));
    f.set_u32("block_count", 2);
    f.set_u32("feed_forward_length", static_cast<std::uint32_t>(n_ff));
    f.set_u32("attention.head_count", n_head);
    // Layer 0 a short convolution (no KV heads), layer 1 attention, as LFM2 mixes them.
    const std::uint32_t kv_heads[2] = {0, n_head};
    // One entry per layer, so the length must equal block_count. The ModelFile setters write
    // single values only, hence the full key here.
    gguf_set_arr_data(g, "lfm2.attention.head_count_kv", GGUF_TYPE_UINT32, kv_heads, 2);
    // Must equal the kernel length, the first dimension of shortconv.conv.weight below.
    f.set_u32("shortconv.l_cache", 3);
    f.set_f32("attention.layer_norm_rms_epsilon", 1e-5f);
    f.set_f32("rope.freq_base", 10000.0f);
    f.set_u32("pooling_type", 0);  // none: the plugin pools the token vectors itself
    f.add_tokens("llama", v);
    gguf_set_val_u32(g, "tokenizer.ggml.unknown_token_id", 0);
    gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", 1);
    gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", 2);
    gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", true);
    gguf_set_val_bool(g, "tokenizer.ggml.add_eos_token", false);
    f.set_u32("vocab_size", static_cast<std::uint32_t>(n_vocab));

    const ggml_type t = GGML_TYPE_F32;
    f.add_normal("token_embd.weight", t, n_embd, n_vocab, 1.0f);
    f.add_const("token_embd_norm.weight", t, n_embd, 0, 1.0f);  // LFM2's final norm
    f.add_normal(blk(0, "shortconv.conv.weight"), t, 3, n_embd, 0.5f);
    // Three times the width, 96 rows, because LFM2 splits this projection into three parts of
    // n_embd values.
    f.add_normal(blk(0, "shortconv.in_proj.weight"), t, n_embd, 3 * n_embd, w_std);
    f.add_normal(blk(0, "shortconv.out_proj.weight"), t, n_embd, n_embd, w_std);
    // The norm covers one head: 32 / 4 = 8 values.
    f.add_const(blk(1, "attn_q_norm.weight"), t, n_embd / n_head, 0, 1.0f);
    f.add_const(blk(1, "attn_k_norm.weight"), t, n_embd / n_head, 0, 1.0f);
    // All four can be square only because layer 1 has as many KV heads as heads; fewer would
    // narrow attn_k and attn_v.
    for (const char* w : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
        f.add_normal(blk(1, w) + ".weight", t, n_embd, n_embd, w_std);
    }
    for (int il = 0; il < 2; ++il) {
        f.add_const(blk(il, "attn_norm.weight"), t, n_embd, 0, 1.0f);
        f.add_const(blk(il, "ffn_norm.weight"), t, n_embd, 0, 1.0f);
        f.add_normal(blk(il, "ffn_gate.weight"), t, n_embd, n_ff, w_std);
        f.add_normal(blk(il, "ffn_up.weight"), t, n_embd, n_ff, w_std);
        // The input here is n_ff = 64 wide, so the deviation is 0.125.
        f.add_normal(blk(il, "ffn_down.weight"), t, n_ff, n_embd, 1.0f / std::sqrt(static_cast<float>(n_ff)));
    }
    // The projection to the output width, after pooling.
    f.add_normal("dense_2.weight", t, n_embd, n_out, w_std);
    f.add_normal("dense_2.bias", t, n_out, 0, 0.1f);
    f.write(path);
}

} // namespace

// An unknown kind returns false before anything is written; a failed write throws instead.
bool write_narrow_output_kind(const std::string& kind, const std::string& path) {
    if (kind != "narrow_out") return false;
    write_narrow_output(path);
    return true;
}

} // namespace kavio::fixtures::writer
