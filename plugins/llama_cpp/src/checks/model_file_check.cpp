// The rules a model file's metadata must meet before llama.cpp may load it:
// each one guards a GGML_ASSERT, GGML_ABORT or unchecked use that llama.cpp
// reaches from the file's values (in its loader, vocabulary, context or graph
// code) instead of returning an error. They run in the order llama.cpp reads
// the values, and a value llama.cpp refuses on its own (a missing required key,
// a key of the wrong type, an array of the wrong length) ends the check without
// a hazard: llama.cpp's own error is the better answer there.
#include "checks/model_file_check.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

namespace kavio::llama_plugin {
namespace {

using GgufPtr = std::unique_ptr<gguf_context, decltype(&gguf_free)>;

// llama.cpp's limits (src/llama-hparams.h, src/llama-vocab.h).
constexpr uint32_t kMaxLayers = 512;   // LLAMA_MAX_LAYERS
constexpr uint32_t kMaxExperts = 1024; // LLAMA_MAX_EXPERTS
constexpr uint32_t kPoolingRank = 4;   // LLAMA_POOLING_TYPE_RANK, the last one

// Thrown where llama.cpp itself throws (and so refuses the file cleanly)
// before any later rule could matter.
struct LlamaRefuses {};

// The magic, version, tensor count and key count at the start of a GGUF
// file; read before gguf parses it, whose duplicate checks are quadratic in
// both counts. Empty when the counts are within bounds or the file is no GGUF
// of a version gguf reads (llama.cpp refuses that itself).
std::string header_count_hazard(const char* path) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path, "rb"), std::fclose);
    if (!file) return {};
    unsigned char header[24];
    if (std::fread(header, 1, sizeof(header), file.get()) != sizeof(header)) return {};
    uint32_t version = 0;
    std::memcpy(&version, header + 4, sizeof(version));
    if (std::memcmp(header, "GGUF", 4) != 0 || (version != 2 && version != 3)) return {};  // gguf refuses it
    uint64_t tensors = 0;
    uint64_t keys = 0;
    std::memcpy(&tensors, header + 8, sizeof(tensors));  // little-endian, as gguf reads it
    std::memcpy(&keys, header + 16, sizeof(keys));
    if (tensors > kMaxModelTensors) {
        return "the header lists " + std::to_string(tensors) + " tensors, more than the " +
               std::to_string(kMaxModelTensors) + " a model may have";
    }
    if (keys > kMaxModelKeys) {
        return "the header lists " + std::to_string(keys) + " metadata keys, more than the " +
               std::to_string(kMaxModelKeys) + " a model may have";
    }
    return {};
}

// The metadata as llama.cpp's loader reads it (llama-model-loader.cpp):
// scalars only of their exact type, per-layer values as one scalar or an
// array of one value per layer.
class Metadata {
public:
    Metadata(const gguf_context* gguf, std::string arch) : gguf_(gguf), arch_(std::move(arch)) {}

    const std::string& arch() const { return arch_; }
    std::string key(const char* name) const { return arch_ + "." + name; }
    const gguf_context* gguf() const { return gguf_; }

    std::optional<uint32_t> u32(const std::string& key) const {
        const int64_t id = find(key, GGUF_TYPE_UINT32);
        if (id < 0) return std::nullopt;
        return gguf_get_val_u32(gguf_, id);
    }
    // A float32 value; absent when the key is missing or has another type.
    std::optional<float> f32_if_typed(const std::string& key) const {
        const int64_t id = gguf_find_key(gguf_, key.c_str());
        if (id < 0 || gguf_get_kv_type(gguf_, id) != GGUF_TYPE_FLOAT32) return std::nullopt;
        return gguf_get_val_f32(gguf_, id);
    }
    std::optional<std::string> str(const std::string& key) const {
        const int64_t id = find(key, GGUF_TYPE_STRING);
        if (id < 0) return std::nullopt;
        return std::string(gguf_get_val_str(gguf_, id));
    }
    // Throws when the key is there with another type.
    void expect(const std::string& key, gguf_type type) const { find(key, type); }
    // One value per layer (get_key_or_arr): a u32 repeated, or an array of
    // bool/u32/i32 with exactly n entries; absent leaves fallback.
    std::vector<uint32_t> per_layer(const std::string& key, uint32_t n, std::vector<uint32_t> fallback) const {
        const int64_t id = gguf_find_key(gguf_, key.c_str());
        if (id < 0) return fallback;
        if (gguf_get_kv_type(gguf_, id) != GGUF_TYPE_ARRAY) return std::vector<uint32_t>(n, *u32(key));
        if (gguf_get_arr_n(gguf_, id) != n) throw LlamaRefuses{};
        std::vector<uint32_t> values(n);
        const void* data = nullptr;
        switch (gguf_get_arr_type(gguf_, id)) {
            case GGUF_TYPE_BOOL:
                data = gguf_get_arr_data(gguf_, id);
                for (uint32_t i = 0; i < n; ++i) values[i] = static_cast<const int8_t*>(data)[i] != 0;
                return values;
            case GGUF_TYPE_UINT32:
            case GGUF_TYPE_INT32:
                if (n > 0) std::memcpy(values.data(), gguf_get_arr_data(gguf_, id), n * sizeof(uint32_t));
                return values;
            default:
                throw LlamaRefuses{};
        }
    }

private:
    // The key's id, -1 when absent; throws when it has another type.
    int64_t find(const std::string& key, gguf_type type) const {
        const int64_t id = gguf_find_key(gguf_, key.c_str());
        if (id >= 0 && gguf_get_kv_type(gguf_, id) != type) throw LlamaRefuses{};
        return id;
    }

    const gguf_context* gguf_;
    std::string arch_;
};

// The values the rules look at, derived as llama_model_base::load_hparams
// derives them (src/llama-model.cpp).
struct Model {
    Model(const Metadata& meta, ModelUse use) : meta(meta), use(use) {}

    const Metadata& meta;
    ModelUse use;
    uint32_t n_layer = 0;
    uint32_t n_embd = 0;
    std::vector<uint32_t> n_ff;       // per layer
    std::vector<uint32_t> n_head;     // per layer
    std::vector<uint32_t> n_head_kv;  // per layer
    uint32_t head_k = 0;              // key and value width of one head
    uint32_t head_v = 0;
    uint32_t n_rot = 0;               // rotated dimensions of a head
    bool layers_unreadable = false;   // llama.cpp throws on a per-layer key
    bool widths_unreadable = false;   // ... or on a head width key
};

bool one_of(const std::string& name, std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

// --- the rules, in the order llama.cpp meets the values --------------------
// Each returns the reason to refuse the file, or an empty string.

// load_hparams asserts 0 < block count <= LLAMA_MAX_LAYERS.
std::string check_block_count(const Model& m) {
    if (m.n_layer == 0 || m.n_layer > kMaxLayers) {
        return m.meta.key("block_count") + " is " + std::to_string(m.n_layer) + "; llama.cpp asserts on a layer count outside 1.." +
               std::to_string(kMaxLayers);
    }
    return {};
}

// load_hparams asserts that the next-token prediction layers are among the
// layers.
std::string check_nextn_layers(const Model& m) {
    const auto nextn = m.meta.u32(m.meta.key("nextn_predict_layers"));
    if (nextn && *nextn > m.n_layer) {
        return m.meta.key("nextn_predict_layers") + " is " + std::to_string(*nextn) + ", more than the " +
               std::to_string(m.n_layer) + " layers; llama.cpp asserts on it";
    }
    return {};
}

// load_hparams asserts on the expert counts: at most LLAMA_MAX_EXPERTS, at
// least one and at most all experts used per layer when there are experts,
// none used without, groups fewer than experts and dividing them, and the
// used groups between 1 and the groups. (Two architectures drop a single
// expert before the asserts.)
std::string check_experts(const Model& m) {
    const std::string count_key = m.meta.key("expert_count");
    uint32_t experts = m.meta.u32(count_key).value_or(0);
    std::vector<uint32_t> used = m.meta.per_layer(m.meta.key("expert_used_count"), m.n_layer,
                                                  std::vector<uint32_t>(m.n_layer, 0));
    const uint32_t groups = m.meta.u32(m.meta.key("expert_group_count")).value_or(0);
    const uint32_t groups_used = m.meta.u32(m.meta.key("expert_group_used_count")).value_or(0);
    if (one_of(m.meta.arch(), {"hunyuan-vl", "hunyuan-dense"}) && experts <= 1) {
        experts = 0;
        std::fill(used.begin(), used.end(), 0);
    }
    const uint32_t used_max = used.empty() ? 0 : *std::max_element(used.begin(), used.end());
    const std::string because = "; llama.cpp asserts on it";
    if (experts > kMaxExperts) {
        return count_key + " is " + std::to_string(experts) + ", more than the " + std::to_string(kMaxExperts) +
               " llama.cpp supports" + because;
    }
    if (used_max > experts) {
        return m.meta.key("expert_used_count") + " reaches " + std::to_string(used_max) + ", more than the " +
               std::to_string(experts) + " experts" + because;
    }
    if (experts > 0) {
        if (used_max == 0) return m.meta.key("expert_used_count") + " is 0 with " + std::to_string(experts) + " experts" + because;
        if (groups >= experts) {
            return m.meta.key("expert_group_count") + " is " + std::to_string(groups) + ", not fewer than the " +
                   std::to_string(experts) + " experts" + because;
        }
        if (groups > 1 && (experts % groups != 0 || groups_used == 0 || groups_used >= groups)) {
            return m.meta.key("expert_group_count") + " " + std::to_string(groups) + " and " +
                   m.meta.key("expert_group_used_count") + " " + std::to_string(groups_used) +
                   " do not split " + std::to_string(experts) + " experts" + because;
        }
    } else if (groups != 0) {
        return m.meta.key("expert_group_count") + " is " + std::to_string(groups) + " without experts" + because;
    }
    return {};
}

// The wave-tokenizer decoder asserts that its PosNet and ConvNeXt stacks are
// no deeper than the model.
std::string check_decoder_stacks(const Model& m) {
    if (m.meta.arch() != "wavtokenizer-dec") return {};
    for (const char* stack : {"posnet.block_count", "convnext.block_count"}) {
        const auto layers = m.meta.u32(m.meta.key(stack));
        if (layers && *layers > m.n_layer) {
            return m.meta.key(stack) + " is " + std::to_string(*layers) + ", more than the " +
                   std::to_string(m.n_layer) + " layers; llama.cpp asserts on it";
        }
    }
    return {};
}

// load_hparams reads the per-layer feed-forward widths and head counts after
// the expert asserts; a value of the wrong type or an array of the wrong
// length makes it throw there.
std::string check_layers_readable(const Model& m) {
    if (m.layers_unreadable) throw LlamaRefuses{};
    return {};
}

// load_hparams asserts that a rope scaling type names one it knows.
std::string check_rope_scaling_type(const Model& m) {
    const auto type = m.meta.str(m.meta.key("rope.scaling.type"));
    if (type && !one_of(*type, {"none", "linear", "yarn", "longrope"})) {
        return m.meta.key("rope.scaling.type") + " is \"" + *type +
               "\", not none, linear, yarn or longrope; llama.cpp asserts on it";
    }
    return {};
}

// The jina-bert-v2 loader takes the up projection's width from the tensor and
// asserts it is the feed-forward width or twice it (gated).
std::string check_jina_up_projection(const Model& m) {
    if (m.meta.arch() != "jina-bert-v2") return {};
    for (uint32_t il = 0; il < m.n_layer; ++il) {
        const std::string name = "blk." + std::to_string(il) + ".ffn_up.weight";
        const int64_t id = gguf_find_tensor(m.meta.gguf(), name.c_str());
        if (id < 0) continue;
        const int64_t width = gguf_get_tensor_ne(m.meta.gguf(), id)[1];
        if (width != int64_t{m.n_ff[il]} && width != 2 * int64_t{m.n_ff[il]}) {
            return "tensor " + name + " is " + std::to_string(width) + " wide, neither the feed-forward width " +
                   std::to_string(m.n_ff[il]) + " nor twice it; llama.cpp asserts on it";
        }
    }
    return {};
}

// Attention splits the query heads of a layer evenly over its key/value
// heads: ggml asserts that the head count is a multiple of the key/value head
// count (matrix product and flash attention alike).
std::string check_head_groups(const Model& m) {
    for (uint32_t il = 0; il < m.n_layer; ++il) {
        if (m.n_head_kv[il] != 0 && m.n_head[il] % m.n_head_kv[il] != 0) {
            return "layer " + std::to_string(il) + " has " + std::to_string(m.n_head[il]) + " attention heads for " +
                   std::to_string(m.n_head_kv[il]) +
                   " key/value heads, not a multiple; ggml asserts on it in the first decode";
        }
    }
    return {};
}

// The normalisations assert epsilon >= 0 when they run (ggml-cpu), which a
// NaN fails too. Each architecture reads only the epsilon keys of its own
// norms, so one of another type is no load error here.
std::string check_norm_epsilons(const Model& m) {
    for (const char* name : {"attention.layer_norm_rms_epsilon", "attention.layer_norm_epsilon",
                             "attention.group_norm_epsilon"}) {
        const auto eps = m.meta.f32_if_typed(m.meta.key(name));
        if (eps && !(*eps >= 0.0f)) {
            return m.meta.key(name) + " is " + number(*eps) + "; ggml asserts on a negative or NaN epsilon in the first decode";
        }
    }
    return {};
}

// Architectures whose graph asserts that a head's value width equals its key
// width (src/models/*.cpp: n_embd_head_v == n_embd_head_k); the graph is
// built while the context is made.
bool graph_needs_equal_head_widths(const std::string& arch) {
    return one_of(arch, {"afmoe", "apertus", "arcee", "arctic", "baichuan", "bailingmoe2", "bert", "bitnet", "bloom",
                         "chameleon", "chatglm", "codeshell", "cogvlm", "cohere2", "cohere2moe", "command-r", "dbrx",
                         "deci", "deepseek", "dflash", "dots1", "dream", "eagle3", "eurobert", "exaone", "falcon", "glm4",
                         "gpt2", "gptneox", "granite", "grok", "grovemoe", "hunyuan-moe", "internlm2", "jais", "jais2",
                         "laguna", "llada-moe", "llada", "llama", "llama4", "maincoder", "mellum", "minimax-01",
                         "minimax-m2", "minimax-m3", "mistral3", "modern-bert", "mpt", "muse-glimmer", "nanbeige",
                         "nemotron", "neo-bert", "olmo", "olmo2", "olmoe", "openelm", "orion", "paddleocr", "phi2", "phi3",
                         "plamo", "pockettts", "qwen", "qwen2", "qwen2moe", "qwen2vl", "qwen3", "qwen35", "qwen35moe",
                         "qwen3moe", "qwen3next", "qwen3vl", "qwen3vlmoe", "qwen4exp", "refact", "rnd1", "smallthinker",
                         "smollm3", "stablelm", "starcoder", "starcoder2", "t5", "xverse"});
}

// Architectures whose graph asserts that rope turns the whole head
// (n_embd_head == n_rot). llama, deci and falcon are left out: their loader
// refuses another rope width itself.
bool graph_needs_full_rope(const std::string& arch) {
    return one_of(arch, {"apertus", "arcee", "arctic", "baichuan", "chameleon", "codeshell", "cogvlm", "cohere2moe", "dbrx",
                         "deepseek", "dots1", "dream", "exaone-moe", "exaone", "exaone4", "granite", "grok", "grovemoe",
                         "hunyuan-moe", "internlm2", "jais2", "llada-moe", "llada", "llama4", "maincoder", "mellum",
                         "minimax-01", "minimax-m2", "mistral3", "nemotron", "olmo", "olmo2", "olmoe", "orion",
                         "paddleocr", "plamo", "pockettts", "qwen2", "qwen2moe", "qwen2vl", "qwen3", "qwen3moe", "qwen3vl",
                         "qwen3vlmoe", "rnd1", "smallthinker", "smollm3", "starcoder2", "talkie", "xverse"});
}

// Architectures that rotate part of each head with rope without asserting
// the width in their graph; ggml's rope asserts that the rotated dimensions
// are even and fit in the head when it runs.
bool graph_uses_rope(const std::string& arch) {
    return graph_needs_full_rope(arch) ||
           one_of(arch, {"llama", "llama-embed", "deci", "falcon", "gemma", "gemma2", "gemma3", "gemma-embedding", "phi2",
                         "phi3", "nomic-bert", "nomic-bert-moe", "jina-bert-v3", "stablelm", "gptneox", "qwen", "command-r",
                         "cohere2", "olmo2", "bitnet"});
}

std::string check_head_widths(const Model& m) {
    if (m.widths_unreadable) throw LlamaRefuses{};
    if (m.n_head.empty() || m.n_head[0] == 0) return {};  // no attention: the widths are unused
    const std::string& arch = m.meta.arch();
    if (graph_needs_equal_head_widths(arch) && m.head_v != m.head_k) {
        return "a head's value width " + std::to_string(m.head_v) + " differs from its key width " +
               std::to_string(m.head_k) + "; the " + arch + " graph asserts they are equal";
    }
    if (graph_needs_full_rope(arch) && m.n_rot != m.head_k) {
        return m.meta.key("rope.dimension_count") + " is " + std::to_string(m.n_rot) + ", not the head width " +
               std::to_string(m.head_k) + "; the " + arch + " graph asserts they are equal";
    }
    if (graph_uses_rope(arch) && (m.n_rot > m.head_k || m.n_rot % 2 != 0)) {
        return m.meta.key("rope.dimension_count") + " is " + std::to_string(m.n_rot) +
               ", odd or wider than the head width " + std::to_string(m.head_k) +
               "; ggml's rope asserts on it in the first decode";
    }
    return {};
}

// An embedding context pools with the file's pooling type unless the caller
// chooses one; llama.cpp aborts on a type it does not know ("unknown pooling
// type") in the first encode. All ones reads as "unspecified".
std::string check_pooling_type(const Model& m) {
    if (m.use != ModelUse::embedding) return {};
    const auto pooling = m.meta.u32(m.meta.key("pooling_type"));
    if (pooling && *pooling > kPoolingRank && *pooling != UINT32_MAX) {
        return m.meta.key("pooling_type") + " is " + std::to_string(*pooling) +
               ", not a pooling type llama.cpp knows (0 to 4); it aborts on it in the first encode";
    }
    return {};
}

// A file without a vocabulary ("no_vocab" or "none") loads, but every use of
// the vocabulary asserts it exists: the first tokenize aborts, and every
// handle tokenizes text (a prompt, a rerank query).
std::string check_vocabulary_present(const Model& m) {
    const auto model = m.meta.str("tokenizer.ggml.model");
    if (model && (*model == "no_vocab" || *model == "none")) {
        return "tokenizer.ggml.model is \"" + *model + "\"; llama.cpp asserts on a vocabulary in the first tokenize";
    }
    return {};
}

// The vocabulary loader asserts that no two tokens share a text; an empty
// text stands for "[EMPTY_<index>]" there.
std::string check_distinct_tokens(const Model& m) {
    const gguf_context* gguf = m.meta.gguf();
    const int64_t tokens = gguf_find_key(gguf, "tokenizer.ggml.tokens");
    if (tokens < 0 || gguf_get_kv_type(gguf, tokens) != GGUF_TYPE_ARRAY ||
        gguf_get_arr_type(gguf, tokens) != GGUF_TYPE_STRING) {
        return {};
    }
    const auto count = static_cast<uint32_t>(gguf_get_arr_n(gguf, tokens));
    std::unordered_set<std::string> seen;
    seen.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        std::string word = gguf_get_arr_str(gguf, tokens, i);
        if (word.empty()) word = "[EMPTY_" + std::to_string(i) + "]";
        if (!seen.insert(std::move(word)).second) {
            return "token " + std::to_string(i) + " repeats the text of an earlier token";
        }
    }
    return {};
}

using Rule = std::string (*)(const Model&);

// Every rule, in the order llama.cpp meets the values: hyperparameters, then
// the vocabulary, then what only the context or the first decode reaches.
constexpr Rule kRules[] = {
    check_block_count,        check_nextn_layers,    check_experts,     check_decoder_stacks,
    check_layers_readable,    check_rope_scaling_type, check_norm_epsilons,
    check_vocabulary_present, check_distinct_tokens, check_jina_up_projection, check_head_groups,
    check_head_widths,        check_pooling_type,
};

// Reads what the rules need as load_hparams does; throws LlamaRefuses where
// llama.cpp throws first.
Model read_model(const Metadata& meta, ModelUse use) {
    // Read by the loader before any hyperparameter.
    meta.expect("split.count", GGUF_TYPE_UINT16);
    meta.expect("general.file_type", GGUF_TYPE_UINT32);
    meta.expect("general.name", GGUF_TYPE_STRING);
    Model m(meta, use);
    const auto n_layer = meta.u32(meta.key("block_count"));
    const auto n_embd = meta.u32(meta.key("embedding_length"));
    if (!meta.u32(meta.key("context_length")) || !n_embd || !n_layer) throw LlamaRefuses{};  // required keys
    m.n_layer = *n_layer;
    m.n_embd = *n_embd;
    if (m.n_layer == 0 || m.n_layer > kMaxLayers) return m;  // check_block_count refuses it before anything else
    try {
        m.n_ff = meta.per_layer(meta.key("feed_forward_length"), m.n_layer, std::vector<uint32_t>(m.n_layer, 0));
        m.n_head = meta.per_layer(meta.key("attention.head_count"), m.n_layer, std::vector<uint32_t>(m.n_layer, 0));
        m.n_head_kv = meta.per_layer(meta.key("attention.head_count_kv"), m.n_layer, m.n_head);
    } catch (const LlamaRefuses&) {
        m.layers_unreadable = true;
        return m;
    }
    if (m.n_head[0] > 0) {
        try {
            m.head_k = meta.u32(meta.key("attention.key_length")).value_or(m.n_embd / m.n_head[0]);
            m.head_v = meta.u32(meta.key("attention.value_length")).value_or(m.n_embd / m.n_head[0]);
            m.n_rot = meta.u32(meta.key("rope.dimension_count")).value_or(m.head_k);
        } catch (const LlamaRefuses&) {
            m.widths_unreadable = true;
        }
    }
    return m;
}

// The heads of the first layer that has query heads, as the widths were read.
AttentionShape attention_shape(const Model& m) {
    AttentionShape shape;
    if (m.layers_unreadable || m.widths_unreadable) return shape;
    for (size_t i = 0; i < m.n_head.size() && i < m.n_head_kv.size(); ++i) {
        if (m.n_head[i] == 0 || m.n_head_kv[i] == 0) continue;
        shape.head_k = m.head_k;
        shape.head_v = m.head_v;
        shape.n_head = m.n_head[i];
        shape.n_head_kv = m.n_head_kv[i];
        break;
    }
    return shape;
}

// llama.cpp's loader refuses a file whose tensor data ends past the end of
// the file before it reads any value.
bool data_past_end(const gguf_context* gguf, const char* path) {
    std::error_code error;
    const std::uintmax_t file_size = std::filesystem::file_size(path, error);
    if (error) return true;
    const std::uintmax_t base = gguf_get_data_offset(gguf);
    for (int64_t i = 0; i < gguf_get_n_tensors(gguf); ++i) {
        const std::uintmax_t offset = gguf_get_tensor_offset(gguf, i);
        const std::uintmax_t size = gguf_get_tensor_size(gguf, i);
        if (base > file_size || offset > file_size - base || size > file_size - base - offset) return true;
    }
    return false;
}

bool has_classifier_head(const gguf_context* gguf) {
    return gguf_find_tensor(gguf, "cls.weight") >= 0 || gguf_find_tensor(gguf, "cls.output.weight") >= 0;
}

}  // namespace

ModelFileFacts inspect_model_file(const char* path, ModelUse use) {
    ModelFileFacts facts;
    facts.hazard = header_count_hazard(path);
    if (!facts.hazard.empty()) return facts;

    gguf_init_params params{};
    params.no_alloc = true;
    GgufPtr gguf(gguf_init_from_file(path, params), gguf_free);
    if (!gguf || data_past_end(gguf.get(), path)) return facts;
    facts.classifier_head = has_classifier_head(gguf.get());

    const int64_t arch_id = gguf_find_key(gguf.get(), "general.architecture");
    if (arch_id < 0 || gguf_get_kv_type(gguf.get(), arch_id) != GGUF_TYPE_STRING) return facts;
    const Metadata meta(gguf.get(), gguf_get_val_str(gguf.get(), arch_id));
    if (meta.arch() == "clip") return facts;  // llama.cpp reads no hyperparameters of a projector
    try {
        const Model model = read_model(meta, use);
        for (const Rule rule : kRules) {
            facts.hazard = rule(model);
            if (!facts.hazard.empty()) break;
        }
        if (facts.hazard.empty()) facts.attention = attention_shape(model);
    } catch (const LlamaRefuses&) {
        facts.hazard.clear();
    }
    return facts;
}

}  // namespace kavio::llama_plugin
