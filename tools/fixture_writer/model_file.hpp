// Building blocks shared by the fixture writers: deterministic random numbers,
// a token list, and a GGUF model file that collects metadata and tensors.
#pragma once

#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavio::fixtures::writer {

inline const char* const kSpace = "\xE2\x96\x81"; // "▁", how SPM vocabularies spell a space

inline constexpr std::uint64_t kSeed = 0x6B6176696F000001ull;
inline constexpr float kInitStd = 0.02f;

// ---------------------------------------------------------------------------
// Deterministic random numbers (independent of the standard library's
// distributions, which differ between implementations).

class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // Uniform in (0, 1].
    double uniform() { return (static_cast<double>(next() >> 11) + 1.0) * (1.0 / 9007199254740992.0); }

    // Standard normal (Box-Muller, both values used).
    float normal() {
        if (has_spare_) {
            has_spare_ = false;
            return spare_;
        }
        const double r = std::sqrt(-2.0 * std::log(uniform()));
        const double phi = 6.283185307179586 * uniform();
        spare_ = static_cast<float>(r * std::sin(phi));
        has_spare_ = true;
        return static_cast<float>(r * std::cos(phi));
    }

private:
    std::uint64_t state_;
    float spare_ = 0.0f;
    bool has_spare_ = false;
};

inline std::uint64_t hash_name(const std::string& s) {
    std::uint64_t h = 0xCBF29CE484222325ull; // FNV-1a
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    return h;
}

// ---------------------------------------------------------------------------
// Token list.

// Token types as llama.cpp reads them from tokenizer.ggml.token_type.
enum TokenType : std::int32_t { kNormal = 1, kUnknown = 2, kControl = 3, kByte = 6 };

struct Vocab {
    std::vector<std::string> tokens;
    std::vector<float> scores;
    std::vector<std::int32_t> types;
    std::map<std::string, std::int32_t> ids;

    bool has(const std::string& text) const { return ids.count(text) != 0; }

    void add(const std::string& text, float score, TokenType type) {
        if (has(text)) return;
        ids[text] = static_cast<std::int32_t>(tokens.size());
        tokens.push_back(text);
        scores.push_back(score);
        types.push_back(type);
    }

    // Adds a word piece together with all of its (character) prefixes: SPM
    // tokenization merges adjacent symbols only into pieces that exist, so
    // every prefix must be in the vocabulary for the whole piece to be reachable.
    void add_piece(const std::string& piece) {
        std::size_t i = 0;
        while (i < piece.size()) {
            const unsigned char c = static_cast<unsigned char>(piece[i]);
            const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            i += len;
            const std::string prefix = piece.substr(0, i);
            // Longer pieces score higher, so merges prefer them.
            add(prefix, -1000.0f + static_cast<float>(i), kNormal);
        }
    }
};

// ---------------------------------------------------------------------------
// GGUF model file: metadata plus tensors, each tensor in its own ggml context.

using Filler = std::function<float(std::int64_t i0, std::int64_t i1)>;

class ModelFile {
public:
    ModelFile(const std::string& arch, std::uint64_t seed) : gguf_(gguf_init_empty()), arch_(arch), seed_(seed) {
        gguf_set_val_str(gguf_, "general.architecture", arch.c_str());
    }
    ~ModelFile() {
        for (ggml_context* c : contexts_) ggml_free(c);
        gguf_free(gguf_);
    }
    ModelFile(const ModelFile&) = delete;
    ModelFile& operator=(const ModelFile&) = delete;

    gguf_context* gguf() { return gguf_; }

    // Architecture-scoped keys: "<arch>.<key>".
    void set_u32(const std::string& key, std::uint32_t value) { gguf_set_val_u32(gguf_, (arch_ + "." + key).c_str(), value); }
    void set_f32(const std::string& key, float value) { gguf_set_val_f32(gguf_, (arch_ + "." + key).c_str(), value); }
    void set_bool(const std::string& key, bool value) { gguf_set_val_bool(gguf_, (arch_ + "." + key).c_str(), value); }

    // The tokenizer model name and the token list (texts, scores, types); the
    // special token ids and flags are up to the caller.
    void add_tokens(const char* tokenizer_model, const Vocab& v) {
        std::vector<const char*> texts;
        texts.reserve(v.tokens.size());
        for (const std::string& t : v.tokens) texts.push_back(t.c_str());
        gguf_set_val_str(gguf_, "tokenizer.ggml.model", tokenizer_model);
        gguf_set_arr_str(gguf_, "tokenizer.ggml.tokens", texts.data(), texts.size());
        gguf_set_arr_data(gguf_, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, v.scores.data(), v.scores.size());
        gguf_set_arr_data(gguf_, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, v.types.data(), v.types.size());
    }

    // Adds a 1-D (ne1 == 0) or 2-D tensor of type F32, F16, Q8_0 or Q4_0 filled
    // by `fill` (quantized row by row; rows of whole blocks).
    void add_tensor(const std::string& name, ggml_type type, std::int64_t ne0, std::int64_t ne1, const Filler& fill) {
        const std::int64_t rows = ne1 == 0 ? 1 : ne1;
        ggml_init_params params{};
        params.mem_size = ggml_tensor_overhead() + ggml_row_size(type, ne0) * rows + 64;
        params.mem_buffer = nullptr;
        params.no_alloc = false;
        ggml_context* ctx = ggml_init(params);
        if (ctx == nullptr) throw std::runtime_error("ggml_init failed for " + name);
        contexts_.push_back(ctx);

        ggml_tensor* t = ne1 == 0 ? ggml_new_tensor_1d(ctx, type, ne0) : ggml_new_tensor_2d(ctx, type, ne0, ne1);
        ggml_set_name(t, name.c_str());
        std::vector<float> row(static_cast<std::size_t>(ne0));
        for (std::int64_t i1 = 0; i1 < rows; ++i1) {
            for (std::int64_t i0 = 0; i0 < ne0; ++i0) row[i0] = fill(i0, i1);
            char* dst = static_cast<char*>(t->data) + i1 * t->nb[1];
            if (type == GGML_TYPE_F32) {
                std::copy(row.begin(), row.end(), reinterpret_cast<float*>(dst));
            } else if (type == GGML_TYPE_F16) {
                ggml_fp32_to_fp16_row(row.data(), reinterpret_cast<ggml_fp16_t*>(dst), ne0);
            } else if (type == GGML_TYPE_Q8_0 || type == GGML_TYPE_Q4_0) {
                if (ne0 % ggml_blck_size(type) != 0) throw std::logic_error("row not whole blocks in " + name);
                ggml_quantize_chunk(type, row.data(), dst, 0, 1, ne0, nullptr);
            } else {
                throw std::logic_error("unsupported tensor type for " + name);
            }
        }
        gguf_add_tensor(gguf_, t);
    }

    // Normally distributed weights; the stream depends only on the model seed
    // and the tensor name.
    void add_normal(const std::string& name, ggml_type type, std::int64_t ne0, std::int64_t ne1, float stddev) {
        auto rng = std::make_shared<Rng>(seed_ ^ hash_name(name));
        add_tensor(name, type, ne0, ne1, [rng, stddev](std::int64_t, std::int64_t) { return stddev * rng->normal(); });
    }
    void add_const(const std::string& name, ggml_type type, std::int64_t ne0, std::int64_t ne1, float value) {
        add_tensor(name, type, ne0, ne1, [value](std::int64_t, std::int64_t) { return value; });
    }

    void write(const std::string& path) const {
        if (!gguf_write_to_file(gguf_, path.c_str(), false)) throw std::runtime_error("cannot write " + path);
    }

private:
    gguf_context* gguf_;
    std::string arch_;
    std::uint64_t seed_;
    std::vector<ggml_context*> contexts_;
};

inline std::string blk(int layer, const char* what) { return "blk." + std::to_string(layer) + "." + what; }

// The encoder-only (BERT) fixtures; embedding_writer.cpp. Returns false for a
// kind it does not write.
bool write_embedding_kind(const std::string& kind, const std::string& path);
// The narrow-output embedding fixture; narrow_output_writer.cpp. Returns false
// for a kind it does not write.
bool write_narrow_output_kind(const std::string& kind, const std::string& path);

} // namespace kavio::fixtures::writer
