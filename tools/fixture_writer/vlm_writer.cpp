// The multimodal projector fixtures of vlm_fixtures.hpp: small "clip" GGUF
// files that libmtmd loads next to oracle.gguf.
//
// Vision ("mlp" projector): patch embedding (8x8 conv) + learned positions,
// two pre-norm transformer blocks (libmtmd runs all but the last one), then
// linear -> GELU -> linear to the oracle's width. Audio ("gemma4ua"): each
// 640-sample PCM frame is RMS-normalised and multiplied by one matrix.
//
// All weights are small and normally distributed (fixed seeds per tensor
// name), norms are one and biases zero, so every output is finite.

#include "model_file.hpp"
#include "vlm_fixtures.hpp"

#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavio::fixtures::writer {
namespace {

namespace vlm = kavio::fixtures::vlm;

constexpr std::uint64_t kVlmSeed = kSeed + 0x100;

// Vision tower shape.
constexpr std::int64_t kVisionEmbd = 64;
constexpr std::int64_t kVisionFf = 128; // must differ from kVisionEmbd (libmtmd guesses swapped FFNs otherwise)
constexpr std::uint32_t kVisionHeads = 4;
constexpr std::uint32_t kVisionBlocks = 2;
constexpr std::int64_t kVisionPositions = (vlm::kImageSize / vlm::kPatchSize) * (vlm::kImageSize / vlm::kPatchSize);

constexpr std::int64_t kWidth = vlm::kProjectionWidth;

enum class Modalities { vision, audio, both, none };

// Tensors of more than two dimensions, which ModelFile does not make; they
// must outlive the ModelFile's write().
class ExtraTensors {
public:
    ~ExtraTensors() {
        for (ggml_context* c : contexts_) ggml_free(c);
    }

    void add_normal_4d(ModelFile& f, const std::string& name, const std::int64_t (&ne)[4], float stddev) {
        ggml_init_params params{};
        params.mem_size = ggml_tensor_overhead() + sizeof(float) * ne[0] * ne[1] * ne[2] * ne[3] + 64;
        params.no_alloc = false;
        ggml_context* ctx = ggml_init(params);
        if (ctx == nullptr) throw std::runtime_error("ggml_init failed for " + name);
        contexts_.push_back(ctx);
        ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
        ggml_set_name(t, name.c_str());
        Rng rng(kVlmSeed ^ hash_name(name));
        float* data = static_cast<float*>(t->data);
        for (std::int64_t i = 0; i < ggml_nelements(t); ++i) data[i] = stddev * rng.normal();
        gguf_add_tensor(f.gguf(), t);
    }

private:
    std::vector<ggml_context*> contexts_;
};

void add_layer_norm(ModelFile& f, const std::string& prefix, std::int64_t n) {
    f.add_const(prefix + ".weight", GGML_TYPE_F32, n, 0, 1.0f);
    f.add_const(prefix + ".bias", GGML_TYPE_F32, n, 0, 0.0f);
}

// Matrices are F16 (as in real projector files), everything else F32.
void add_linear(ModelFile& f, const std::string& prefix, std::int64_t n_in, std::int64_t n_out, float stddev) {
    f.add_normal(prefix + ".weight", GGML_TYPE_F16, n_in, n_out, stddev);
    f.add_const(prefix + ".bias", GGML_TYPE_F32, n_out, 0, 0.0f);
}

void add_vision(ModelFile& f, ExtraTensors& extra) {
    f.set_u32("vision.image_size", vlm::kImageSize);
    f.set_u32("vision.patch_size", vlm::kPatchSize);
    f.set_u32("vision.embedding_length", kVisionEmbd);
    f.set_u32("vision.feed_forward_length", kVisionFf);
    f.set_u32("vision.block_count", kVisionBlocks);
    f.set_u32("vision.projection_dim", kWidth);
    f.set_u32("vision.attention.head_count", kVisionHeads);
    f.set_f32("vision.attention.layer_norm_epsilon", 1e-6f);
    const float mean[3] = {0.5f, 0.5f, 0.5f};
    const float stdev[3] = {0.5f, 0.5f, 0.5f};
    gguf_set_arr_data(f.gguf(), "clip.vision.image_mean", GGUF_TYPE_FLOAT32, mean, 3);
    gguf_set_arr_data(f.gguf(), "clip.vision.image_std", GGUF_TYPE_FLOAT32, stdev, 3);

    // Conv kernel: [kw, kh, channels in, channels out].
    extra.add_normal_4d(f, "v.patch_embd.weight", {vlm::kPatchSize, vlm::kPatchSize, 3, kVisionEmbd}, 0.05f);
    f.add_const("v.patch_embd.bias", GGML_TYPE_F32, kVisionEmbd, 0, 0.0f);
    f.add_normal("v.position_embd.weight", GGML_TYPE_F32, kVisionEmbd, kVisionPositions, 0.02f);
    add_layer_norm(f, "v.pre_ln", kVisionEmbd);
    for (std::uint32_t il = 0; il < kVisionBlocks; ++il) {
        const std::string b = "v.blk." + std::to_string(il) + ".";
        add_layer_norm(f, b + "ln1", kVisionEmbd);
        for (const char* w : {"attn_q", "attn_k", "attn_v", "attn_out"}) add_linear(f, b + w, kVisionEmbd, kVisionEmbd, 0.05f);
        add_layer_norm(f, b + "ln2", kVisionEmbd);
        add_linear(f, b + "ffn_up", kVisionEmbd, kVisionFf, 0.05f);
        add_linear(f, b + "ffn_down", kVisionFf, kVisionEmbd, 0.05f);
    }
    add_linear(f, "mm.0", kVisionEmbd, kWidth, 0.05f);
    add_linear(f, "mm.2", kWidth, kWidth, 0.05f);
}

void add_audio(ModelFile& f) {
    // The graph has no transformer blocks; the hyperparameters it does not use
    // still have to be present.
    f.set_u32("audio.num_mel_bins", vlm::kAudioFrameSamples);
    f.set_u32("audio.embedding_length", vlm::kAudioFrameSamples);
    f.set_u32("audio.feed_forward_length", 0);
    f.set_u32("audio.block_count", 0);
    f.set_u32("audio.projection_dim", kWidth);
    f.set_u32("audio.attention.head_count", 1);
    f.set_f32("audio.attention.layer_norm_epsilon", 1e-6f);
    f.add_normal("mm.a.input_projection.weight", GGML_TYPE_F16, vlm::kAudioFrameSamples, kWidth, 0.02f);
}

void write_mmproj(Modalities m, const std::string& path) {
    ModelFile f("clip", kVlmSeed);
    ExtraTensors extra;
    gguf_context* g = f.gguf();
    const bool vision = m == Modalities::vision || m == Modalities::both || m == Modalities::none;
    const bool audio = m == Modalities::audio || m == Modalities::both;
    gguf_set_val_str(g, "general.name", m == Modalities::vision  ? "kavio mmproj vision"
                                        : m == Modalities::audio ? "kavio mmproj audio"
                                        : m == Modalities::both  ? "kavio mmproj vision+audio"
                                                                 : "kavio mmproj without encoders");
    gguf_set_val_u32(g, "general.file_type", 0);
    // The "none" file carries the vision encoder's keys and tensors but
    // declares no encoder at all.
    gguf_set_val_bool(g, vlm::kHasVisionKey, vision && m != Modalities::none);
    gguf_set_val_bool(g, vlm::kHasAudioKey, audio);
    if (m == Modalities::both) {
        gguf_set_val_str(g, "clip.vision.projector_type", "mlp");
        gguf_set_val_str(g, "clip.audio.projector_type", "gemma4ua");
    } else {
        gguf_set_val_str(g, "clip.projector_type", audio ? "gemma4ua" : "mlp");
    }
    gguf_set_val_bool(g, "clip.use_gelu", true);

    if (vision) add_vision(f, extra);
    if (audio) add_audio(f);
    f.write(path);
}

} // namespace

bool write_vlm_kind(const std::string& kind, const std::string& path) {
    if (kind == "mmproj_vision") {
        write_mmproj(Modalities::vision, path);
    } else if (kind == "mmproj_audio") {
        write_mmproj(Modalities::audio, path);
    } else if (kind == "mmproj_both") {
        write_mmproj(Modalities::both, path);
    } else if (kind == "mmproj_none") {
        write_mmproj(Modalities::none, path);
    } else {
        return false;
    }
    return true;
}

} // namespace kavio::fixtures::writer
