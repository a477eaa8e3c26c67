// The rules of the projector pre-check (projector_file_check.hpp): what in a
// projector's keys and tensors libmtmd meets with an abort or a crash, found
// in its loader (clip.cpp) and the encoder graphs it builds at load time
// (tools/mtmd/models/*.cpp). libmtmd builds each graph once while it loads
// (warmup), so a shape the graph cannot take aborts mtmd_init_from_file.
//
// Every projector type gets the key types and the loader's own asserts. The
// graphs are followed tensor by tensor for the types the plugin's fixtures
// use and the LLaVA family that shares their graph ("mlp", "mlp_norm", the
// vision tower of "ldp"/"ldpv2") and for "gemma4ua"; the towers of the other
// common types get the attention weights they need and the tensors their
// graphs use without checking. Anything not covered is left to libmtmd.
#include "checks/projector_file_check.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavio::llama_plugin {
namespace {

using Shape = std::array<int64_t, 4>;

std::string text(const Shape& ne) {
    return "[" + std::to_string(ne[0]) + ", " + std::to_string(ne[1]) + ", " + std::to_string(ne[2]) + ", " +
           std::to_string(ne[3]) + "]";
}

std::string format(const char* pattern, const char* a, int b = 0, const char* c = "") {
    char buffer[160];
    std::snprintf(buffer, sizeof(buffer), pattern, a, b, c);
    return buffer;
}

// The header as libmtmd reads it.
class Header {
public:
    explicit Header(const gguf_context* gguf) : gguf_(gguf) {}

    int64_t find(const std::string& key) const { return gguf_find_key(gguf_, key.c_str()); }
    gguf_type type(int64_t id) const { return gguf_get_kv_type(gguf_, id); }

    // A u32 key's value; fallback when it is absent or of another type.
    int64_t u32(const std::string& key, int64_t fallback) const {
        const int64_t id = find(key);
        return id >= 0 && type(id) == GGUF_TYPE_UINT32 ? gguf_get_val_u32(gguf_, id) : fallback;
    }
    // A string key's value; empty when it is absent or of another type.
    std::string str(const std::string& key) const {
        const int64_t id = find(key);
        return id >= 0 && type(id) == GGUF_TYPE_STRING ? gguf_get_val_str(gguf_, id) : "";
    }
    // An int32 array's values; empty when it is absent or of another type.
    std::vector<int32_t> i32s(const std::string& key) const {
        const int64_t id = find(key);
        if (id < 0 || type(id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf_, id) != GGUF_TYPE_INT32) return {};
        const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(gguf_, id));
        return std::vector<int32_t>(data, data + gguf_get_arr_n(gguf_, id));
    }
    std::optional<Shape> tensor(const std::string& name) const {
        const int64_t id = gguf_find_tensor(gguf_, name.c_str());
        if (id < 0) return std::nullopt;
        const int64_t* ne = gguf_get_tensor_ne(gguf_, id);
        return Shape{ne[0], ne[1], ne[2], ne[3]};
    }
    const gguf_context* gguf() const { return gguf_; }

private:
    const gguf_context* gguf_;
};

// One encoder of the file (vision or audio) as libmtmd sets it up.
struct Encoder {
    const Header& file;
    bool vision;
    std::string type;  // the projector type libmtmd builds
    int64_t n_embd, n_head, n_head_kv, head_dim, n_layer, image_size, patch_size;

    Encoder(const Header& header, bool is_vision, std::string projector)
        : file(header), vision(is_vision), type(std::move(projector)) {
        n_embd = file.u32(key("clip.%s.embedding_length"), 0);
        n_head = file.u32(key("clip.%s.attention.head_count"), 0);
        n_head_kv = file.u32(key("clip.%s.attention.head_count_kv"), n_head);
        head_dim = file.u32(key("clip.%s.attention.head_dim"), 0);
        n_layer = file.u32(key("clip.%s.block_count"), 0);
        image_size = vision ? file.u32("clip.vision.image_size", 0) : 0;
        patch_size = vision ? file.u32("clip.vision.patch_size", 0) : 1;
    }
    std::string key(const char* pattern) const { return format(pattern, vision ? "vision" : "audio"); }
    // A tensor name: "%s" is the encoder's prefix ("v" or "a"), "%d" the layer.
    std::string tensor(const char* pattern, int il = 0, const char* suffix = "") const {
        return format(pattern, vision ? "v" : "a", il, suffix);
    }
    // The width of one attention head (libmtmd's d_head).
    int64_t d_head() const { return head_dim > 0 ? head_dim : (n_head > 0 ? n_embd / n_head : 0); }
};

// --- Key types ---------------------------------------------------------------

// gguf_get_val_u32 and its siblings assert the stored type, so every scalar
// key libmtmd reads must have the type of its getter. libmtmd stops with an
// error at a required key that is missing, so keys after it are not read.
enum class Scope { file, vision, audio, both };
struct KeyType {
    const char* key;  // "%s" stands for "vision" or "audio"
    gguf_type type;
    Scope scope;
    bool required;
    const char* types;  // the projector types that read it; nullptr: all
};

// In libmtmd's reading order.
const KeyType kKeyTypes[] = {
    {"general.name", GGUF_TYPE_STRING, Scope::file, false, nullptr},
    {"general.description", GGUF_TYPE_STRING, Scope::file, false, nullptr},
    {"clip.has_vision_encoder", GGUF_TYPE_BOOL, Scope::file, false, nullptr},
    {"clip.has_audio_encoder", GGUF_TYPE_BOOL, Scope::file, false, nullptr},
    {"clip.has_gen_audio_encoder", GGUF_TYPE_BOOL, Scope::file, false, nullptr},
    {"clip.projector_type", GGUF_TYPE_STRING, Scope::file, false, nullptr},
    {"clip.vision.projector_type", GGUF_TYPE_STRING, Scope::vision, false, nullptr},
    {"clip.audio.projector_type", GGUF_TYPE_STRING, Scope::audio, false, nullptr},
    {"clip.%s.embedding_length", GGUF_TYPE_UINT32, Scope::both, true, nullptr},
    {"clip.%s.attention.head_count", GGUF_TYPE_UINT32, Scope::both, true, nullptr},
    {"clip.%s.attention.head_dim", GGUF_TYPE_UINT32, Scope::both, false, nullptr},
    {"clip.%s.feed_forward_length", GGUF_TYPE_UINT32, Scope::both, true, nullptr},
    {"clip.%s.block_count", GGUF_TYPE_UINT32, Scope::both, true, nullptr},
    {"clip.%s.projection_dim", GGUF_TYPE_UINT32, Scope::both, true, nullptr},
    {"clip.%s.attention.layer_norm_epsilon", GGUF_TYPE_FLOAT32, Scope::both, true, nullptr},
    {"clip.%s.attention.head_count_kv", GGUF_TYPE_UINT32, Scope::both, false, nullptr},
    {"clip.vision.image_size", GGUF_TYPE_UINT32, Scope::vision, true, nullptr},
    {"clip.vision.patch_size", GGUF_TYPE_UINT32, Scope::vision, true, nullptr},
    {"clip.minicpmv_version", GGUF_TYPE_INT32, Scope::vision, false, nullptr},
    {"clip.minicpmv_query_num", GGUF_TYPE_UINT32, Scope::vision, false, nullptr},
    {"clip.audio.num_mel_bins", GGUF_TYPE_UINT32, Scope::audio, true, nullptr},
    {"clip.use_gelu", GGUF_TYPE_BOOL, Scope::both, false, nullptr},
    {"clip.use_silu", GGUF_TYPE_BOOL, Scope::both, false, nullptr},
    {"clip.vision.mm_patch_merge_type", GGUF_TYPE_STRING, Scope::both, false, nullptr},
    // Read by some projector types only.
    {"clip.vision.projector.scale_factor", GGUF_TYPE_UINT32, Scope::both, false,
     " minicpmv4_6 internvl nemotron_v2_vl idefics3 lfm2 kimivl kimik25 gemma3 gemma4v gemma4uv gemma3nv step3vl "
     "llama4 dots_ocr deepseek4v "},
    {"clip.vision.preproc_min_tiles", GGUF_TYPE_UINT32, Scope::both, false, " internvl deepseekocr deepseekocr2 "},
    {"clip.vision.preproc_max_tiles", GGUF_TYPE_UINT32, Scope::both, false, " internvl deepseekocr deepseekocr2 "},
    {"clip.vision.preproc_image_size", GGUF_TYPE_UINT32, Scope::both, false, " idefics3 lightonocr step3vl "},
    {"clip.vision.spatial_merge_size", GGUF_TYPE_UINT32, Scope::both, false,
     " pixtral lightonocr dots3note_v qwen2vl_merger qwen2.5vl_merger qwen3vl_merger minimax_m3 muse-glimmer mimovl "
     "youtuvl glm4v hunyuanvl exaone4_5 "},
    {"clip.vision.n_wa_pattern", GGUF_TYPE_UINT32, Scope::both, false,
     " qwen2vl_merger qwen2.5vl_merger qwen3vl_merger exaone4_5 "},
    {"clip.vision.image_min_pixels", GGUF_TYPE_UINT32, Scope::both, false,
     " phi4 dots_ocr dots3note_v kimik25 deepseek4v mimovl paddleocr hunyuanvl exaone4_5 "},
    {"clip.vision.image_max_pixels", GGUF_TYPE_UINT32, Scope::both, false,
     " phi4 dots_ocr dots3note_v kimik25 mimovl paddleocr hunyuanvl exaone4_5 "},
    {"clip.vision.expert_used_count", GGUF_TYPE_UINT32, Scope::both, false, " dots3note_v "},
    {"clip.vision.window_size", GGUF_TYPE_UINT32, Scope::both, false, " mimovl youtuvl deepseekocr deepseekocr2 "},
    {"clip.vision.sam.block_count", GGUF_TYPE_UINT32, Scope::both, false, " deepseekocr deepseekocr2 "},
    {"clip.vision.sam.head_count", GGUF_TYPE_UINT32, Scope::both, false, " deepseekocr deepseekocr2 "},
    {"clip.vision.sam.embedding_length", GGUF_TYPE_UINT32, Scope::both, false, " deepseekocr deepseekocr2 "},
    {"clip.vision.projector.query_side", GGUF_TYPE_UINT32, Scope::both, false, " granite4_vision "},
    {"clip.vision.projector.window_side", GGUF_TYPE_UINT32, Scope::both, false, " granite4_vision "},
    {"clip.audio.subsampling_factor", GGUF_TYPE_UINT32, Scope::both, false, " parakeet "},
    {"clip.audio.conv_kernel_size", GGUF_TYPE_UINT32, Scope::both, false, " parakeet granite_speech "},
    {"clip.audio.projector.stack_factor", GGUF_TYPE_UINT32, Scope::both, false,
     " ultravox qwen2a qwen3a glma voxtral meralion musicflamingo "},
    {"clip.audio.rvq.num_quantizers", GGUF_TYPE_UINT32, Scope::both, false, " mimo_audio "},
    {"clip.audio.window_size", GGUF_TYPE_UINT32, Scope::both, false, " mimo_audio "},
    {"clip.audio.local_block_count", GGUF_TYPE_UINT32, Scope::both, false, " mimo_audio "},
    {"clip.audio.local_group_size", GGUF_TYPE_UINT32, Scope::both, false, " mimo_audio "},
    {"clip.audio.chunk_size", GGUF_TYPE_UINT32, Scope::both, false, " granite_speech "},
    {"clip.audio.max_pos_emb", GGUF_TYPE_UINT32, Scope::both, false, " granite_speech "},
    {"clip.audio.projector.window_size", GGUF_TYPE_UINT32, Scope::both, false, " granite_speech "},
    {"clip.audio.projector.downsample_rate", GGUF_TYPE_UINT32, Scope::both, false, " granite_speech "},
    {"clip.audio.projector.head_count", GGUF_TYPE_UINT32, Scope::both, false, " granite_speech "},
};

bool reads(const Header& file, const KeyType& rule, Scope scope, const std::string& type) {
    if (scope == Scope::file) return rule.scope == Scope::file;
    if (rule.scope != Scope::both && rule.scope != scope) return false;
    // The per-modality projector type is read only without a common one.
    if (std::strstr(rule.key, ".projector_type") != nullptr && !file.str("clip.projector_type").empty()) return false;
    return rule.types == nullptr || std::strstr(rule.types, (" " + type + " ").c_str()) != nullptr;
}

// The first key of the scope (the file, or one encoder of the given type)
// stored with another type than libmtmd reads it with; nullopt when libmtmd
// stops with an error before (a required key missing, a value too large).
using Verdict = std::optional<std::string>;
Verdict key_types(const Header& file, Scope scope, const std::string& type) {
    const char* prefix = scope == Scope::audio ? "audio" : "vision";
    for (const KeyType& rule : kKeyTypes) {
        if (!reads(file, rule, scope, type)) continue;
        const std::string key = format(rule.key, prefix);
        const int64_t id = file.find(key);
        if (id < 0) {
            if (rule.required) return std::nullopt;
            continue;
        }
        const gguf_type stored = file.type(id);
        if (stored != rule.type) {
            return "key " + key + " is stored as " + gguf_type_name(stored) + ", libmtmd reads it as " +
                   gguf_type_name(rule.type);
        }
        // libmtmd refuses a u32 past INT32_MAX with an error and reads no further.
        if (stored == GGUF_TYPE_UINT32 && gguf_get_val_u32(file.gguf(), id) > 0x7fffffffu) return std::nullopt;
    }
    return std::string();
}

// libmtmd stops with an error at a vision encoder without three image means
// and deviations (float arrays).
bool has_image_norms(const Header& file) {
    for (const char* key : {"clip.vision.image_mean", "clip.vision.image_std"}) {
        const int64_t id = file.find(key);
        if (id < 0 || file.type(id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(file.gguf(), id) != GGUF_TYPE_FLOAT32 ||
            gguf_get_arr_n(file.gguf(), id) < 3) {
            return false;
        }
    }
    return true;
}

// --- Shapes through the graphs -----------------------------------------------

// A 2-D activation as the graphs carry it: width (ne[0]) by rows.
struct Flow {
    int64_t width;
    int64_t rows;
};

// What ggml asserts when a graph multiplies by, adds or scales with a tensor.
class Graph {
public:
    explicit Graph(const Header& file) : file_(file) {}

    // ggml_mul_mat(weight, x): the weight's rows are as wide as x, and it is 2-D.
    bool mul(const std::string& name, Flow& x) {
        const std::optional<Shape> w = need(name);
        if (!w) return false;
        if ((*w)[0] != x.width || (*w)[2] != 1 || (*w)[3] != 1) {
            return fail("tensor " + name + " has shape " + text(*w) + ", the graph multiplies it with rows of " +
                        std::to_string(x.width));
        }
        x.width = (*w)[1];
        return true;
    }
    // ggml_add / ggml_mul(x, t): t repeats into x (ggml_can_repeat).
    bool add(const std::string& name, const Flow& x) {
        const std::optional<Shape> t = need(name);
        if (!t) return false;
        return repeats(name, *t, x);
    }
    bool add_if_present(const std::string& name, const Flow& x) {
        const std::optional<Shape> t = file_.tensor(name);
        return !t || repeats(name, *t, x);
    }
    // A norm's weight and bias, each optional.
    bool norm(const std::string& weight, const std::string& bias, const Flow& x) {
        return add_if_present(weight, x) && add_if_present(bias, x);
    }
    std::optional<Shape> need(const std::string& name) {
        std::optional<Shape> t = file_.tensor(name);
        if (!t) fail("tensor " + name + " is missing");
        return t;
    }
    bool fail(std::string reason) {
        if (reason_.empty()) reason_ = std::move(reason);
        return false;
    }
    const std::string& reason() const { return reason_; }

private:
    bool repeats(const std::string& name, const Shape& t, const Flow& x) {
        const Shape into{x.width, x.rows, 1, 1};
        for (int d = 0; d < 4; ++d) {
            if (t[d] <= 0 || into[d] % t[d] != 0) {
                return fail("tensor " + name + " has shape " + text(t) + ", the graph applies it to " + text(into));
            }
        }
        return true;
    }

    const Header& file_;
    std::string reason_;
};

// The LLaVA graph (tools/mtmd/models/llava.cpp): patches by convolution,
// class and position embeddings, n_layer - 1 (or up to the deepest feature
// layer) pre-norm blocks, then the "mlp" or "mlp_norm" projector. The image
// is always resized to image_size x image_size.
std::string llava_graph(const Encoder& e) {
    const Header& f = e.file;
    const int64_t s = e.image_size;
    const int64_t p = e.patch_size;
    // libmtmd refuses these with an error itself.
    if (p <= 0 || p >= 65536 || s < 0 || s > 8192 || e.n_embd <= 0) return {};
    Graph g(f);
    const int64_t side = s / p;
    if (side < 1) return "image_size " + std::to_string(s) + " is smaller than patch_size " + std::to_string(p);
    const int64_t n_patches = side * side;

    // ggml_conv_2d: 3 input channels, the kernel no larger than the image,
    // and the result reshaped to n_patches x n_embd.
    const std::optional<Shape> kernel = g.need("v.patch_embd.weight");
    if (!kernel) return g.reason();
    const Shape& k = *kernel;
    if (k[2] != 3 || k[0] <= 0 || k[1] <= 0 || k[0] > s || k[1] > s ||
        ((s - k[0]) / p + 1) * ((s - k[1]) / p + 1) * k[3] != n_patches * e.n_embd) {
        return "tensor v.patch_embd.weight has shape " + text(k) + ", the graph needs [" + std::to_string(p) + ", " +
               std::to_string(p) + ", 3, " + std::to_string(e.n_embd) + "]";
    }
    Flow x{e.n_embd, n_patches};
    if (!g.add_if_present("v.patch_embd.bias", x)) return g.reason();
    // ggml_concat of one class embedding row.
    if (const std::optional<Shape> cls = f.tensor("v.class_embd")) {
        if (*cls != Shape{e.n_embd, 1, 1, 1}) {
            return "tensor v.class_embd has shape " + text(*cls) + ", the graph needs [" + std::to_string(e.n_embd) +
                   ", 1, 1, 1]";
        }
        x.rows += 1;
    }
    // ggml_get_rows of one position embedding per row, added to the patches.
    const std::optional<Shape> positions = g.need("v.position_embd.weight");
    if (!positions) return g.reason();
    const Shape& pos = *positions;
    if (pos[1] < x.rows || pos[2] != 1 || pos[3] != 1 || pos[0] <= 0 || x.width % pos[0] != 0) {
        return "tensor v.position_embd.weight has shape " + text(pos) + ", the graph needs [" +
               std::to_string(e.n_embd) + ", " + std::to_string(x.rows) + "]";
    }
    if (!g.norm("v.pre_ln.weight", "v.pre_ln.bias", x)) return g.reason();

    // The blocks run: up to the deepest feature layer, else all but the last.
    int64_t run = e.n_layer - 1;
    const std::vector<int32_t> features = f.i32s("clip.vision.feature_layer");
    if (!features.empty()) {
        int64_t deepest = -1;
        for (int32_t layer : features) deepest = std::max<int64_t>(deepest, layer);
        if (deepest > e.n_layer) {
            return "feature layer " + std::to_string(deepest) + " is past the " + std::to_string(e.n_layer) +
                   " blocks";
        }
        if (deepest >= 0) run = deepest;
    }
    const int64_t heads = e.n_head * e.d_head();
    for (int il = 0; il < run; ++il) {
        Flow cur = x;
        if (!g.norm(e.tensor("%s.blk.%d.ln1.%s", il, "weight"), e.tensor("%s.blk.%d.ln1.%s", il, "bias"), cur)) {
            return g.reason();
        }
        // Q, K and V each split into n_head heads of d_head (ggml_reshape_3d).
        for (const char* w : {"attn_q", "attn_k", "attn_v"}) {
            Flow part = cur;
            const std::string base = e.tensor((std::string("%s.blk.%d.") + w + ".%s").c_str(), il, "");
            if (!g.mul(base + "weight", part) || !g.add_if_present(base + "bias", part)) return g.reason();
            if (part.width != heads) {
                return "tensor " + base + "weight gives rows of " + std::to_string(part.width) +
                       ", the graph splits them into " + std::to_string(e.n_head) + " heads of " +
                       std::to_string(e.d_head());
            }
        }
        cur.width = heads;
        if (!g.mul(e.tensor("%s.blk.%d.attn_out.%s", il, "weight"), cur) ||
            !g.add_if_present(e.tensor("%s.blk.%d.attn_out.%s", il, "bias"), cur)) {
            return g.reason();
        }
        // The residual: the block's input repeats into the attention output.
        if (cur.width % x.width != 0) {
            return "tensor " + e.tensor("%s.blk.%d.attn_out.%s", il, "weight") + " gives rows of " +
                   std::to_string(cur.width) + ", the residual has rows of " + std::to_string(x.width);
        }
        x = cur;
        if (!g.norm(e.tensor("%s.blk.%d.ln2.%s", il, "weight"), e.tensor("%s.blk.%d.ln2.%s", il, "bias"), cur)) {
            return g.reason();
        }
        // The feed-forward: up (and gate) then down; libmtmd swaps up and down
        // when down's rows are as wide as the embedding (older conversions).
        std::string up = e.tensor("%s.blk.%d.ffn_up.%s", il, "");
        std::string down = e.tensor("%s.blk.%d.ffn_down.%s", il, "");
        const std::optional<Shape> up_w = f.tensor(up + "weight");
        const std::optional<Shape> down_w = f.tensor(down + "weight");
        if (up_w && down_w && (*down_w)[0] == e.n_embd) std::swap(up, down);
        const std::string gate = e.tensor("%s.blk.%d.ffn_gate.%s", il, "");
        Flow hidden = cur;
        if (f.tensor(up + "weight") && !g.mul(up + "weight", hidden)) return g.reason();
        if (!g.add_if_present(up + "bias", hidden)) return g.reason();
        if (f.tensor(gate + "weight")) {
            Flow gated = cur;
            if (!g.mul(gate + "weight", gated) || !g.add_if_present(gate + "bias", gated)) return g.reason();
            if (gated.width != hidden.width) {
                return "tensor " + gate + "weight gives rows of " + std::to_string(gated.width) + ", " + up +
                       "weight rows of " + std::to_string(hidden.width);
            }
        }
        if (f.tensor(down + "weight") && !g.mul(down + "weight", hidden)) return g.reason();
        if (!g.add_if_present(down + "bias", hidden)) return g.reason();
        // The second residual: the feed-forward output repeats into x.
        if (x.width % hidden.width != 0) {
            return "tensor " + down + "weight gives rows of " + std::to_string(hidden.width) +
                   ", the residual has rows of " + std::to_string(x.width);
        }
    }
    if (!g.norm("v.post_ln.weight", "v.post_ln.bias", x)) return g.reason();

    // The projector on the patch rows; libmtmd reads the output width from
    // mm.2.weight ("mlp") or mm.3.bias ("mlp_norm") without checking.
    if (e.type != "mlp" && e.type != "mlp_norm") return {};
    x.rows = n_patches;
    const bool stacked = !features.empty();  // feature layers concatenated: widths not followed
    const bool norm_type = e.type == "mlp_norm" || f.tensor("mm.3.weight").has_value();
    const std::vector<const char*> used =
        norm_type ? std::vector<const char*>{"mm.0.weight", "mm.0.bias", "mm.1.weight", "mm.1.bias", "mm.3.weight",
                                             "mm.3.bias", "mm.4.weight", "mm.4.bias"}
                  : std::vector<const char*>{"mm.0.weight", "mm.0.bias", "mm.2.weight", "mm.2.bias"};
    for (const char* name : used) {
        if (!g.need(name)) return g.reason();
    }
    if (stacked) return {};
    if (!g.mul("mm.0.weight", x) || !g.add("mm.0.bias", x)) return g.reason();
    if (norm_type) {
        if (!g.add("mm.1.weight", x) || !g.add("mm.1.bias", x) || !g.mul("mm.3.weight", x) ||
            !g.add("mm.3.bias", x) || !g.add("mm.4.weight", x) || !g.add("mm.4.bias", x)) {
            return g.reason();
        }
    } else if (!g.mul("mm.2.weight", x) || !g.add("mm.2.bias", x)) {
        return g.reason();
    }
    return {};
}

// "gemma4ua": 640-sample frames, RMS-normalised, times one matrix.
std::string gemma4ua_graph(const Encoder& e) {
    const std::optional<Shape> w = e.file.tensor("mm.a.input_projection.weight");
    if (!w) return {};  // libmtmd refuses a missing projection itself
    if ((*w)[0] != 640 || (*w)[2] != 1 || (*w)[3] != 1) {
        return "tensor mm.a.input_projection.weight has shape " + text(*w) + ", the graph needs [640, n, 1, 1]";
    }
    return {};
}

// The attention of the transformer blocks the other towers run
// (clip_graph::build_vit and the Qwen2-VL loop): separate Q, K and V
// weights, which libmtmd loads as optional and multiplies without checking,
// split into heads by ggml_reshape.
std::string vit_attention(const Encoder& e) {
    if (e.n_embd <= 0) return {};
    Graph g(e.file);
    const bool qwen = e.type == "qwen2vl_merger" || e.type == "qwen2.5vl_merger";
    for (int il = 0; il < e.n_layer; ++il) {
        if (!qwen && e.file.tensor(e.tensor("%s.blk.%d.attn_qkv.%s", il, "weight"))) continue;
        for (const char* w : {"attn_q", "attn_k", "attn_v"}) {
            const std::string name = e.tensor((std::string("%s.blk.%d.") + w + ".%s").c_str(), il, "weight");
            const int64_t heads = (w[5] == 'q' || qwen ? e.n_head : e.n_head_kv) * e.d_head();
            Flow part{e.n_embd, 1};
            if (!g.mul(name, part)) return g.reason();
            if (part.width != heads) {
                return "tensor " + name + " gives rows of " + std::to_string(part.width) +
                       ", the graph splits them into heads of " + std::to_string(e.d_head());
            }
            // The Qwen2-VL loop adds every bias without checking for it.
            if (qwen && !g.need(e.tensor((std::string("%s.blk.%d.") + w + ".%s").c_str(), il, "bias"))) {
                return g.reason();
            }
        }
    }
    return {};
}

// Tensors a graph uses without checking that libmtmd loaded them.
std::string need_tensors(const Encoder& e, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (!e.file.tensor(e.tensor(name))) return "tensor " + e.tensor(name) + " is missing";
    }
    return {};
}

// --- The rules -----------------------------------------------------------------

struct Rule {
    const char* types;  // the projector types it applies to, space separated
    std::string (*check)(const Encoder&);
    // On the graph: checked only when libmtmd's loader would accept the
    // tensors (else it stops with an error before building it). The other
    // rules are the loader's asserts on the keys, which come first.
    bool graph = true;
};

const Rule kRules[] = {
    // The LLaVA graph and its "mlp"/"mlp_norm" projector, shape by shape.
    {" mlp mlp_norm ldp ldpv2 ", llava_graph},
    // The frame projection of "gemma4ua" takes rows of 640 samples.
    {" gemma4ua ", gemma4ua_graph},
    // The attention weights of the ViT towers, split into heads.
    {" gemma3 idefics3 lfm2 pixtral lightonocr internvl llama4 kimivl qwen2vl_merger qwen2.5vl_merger ultravox "
     "qwen2a voxtral glma meralion musicflamingo ",
     vit_attention},
    // build_inp convolves the patches with v.patch_embd.weight, loaded as optional.
    {" gemma3 idefics3 lfm2 janus_pro phi4 pixtral lightonocr internvl kimivl ",
     [](const Encoder& e) { return need_tensors(e, {"v.patch_embd.weight"}); }},
    // InternVL and Llama 4 assert a class and a position embedding.
    {" internvl llama4 ", [](const Encoder& e) { return need_tensors(e, {"v.class_embd", "v.position_embd.weight"}); }},
    // Llama 4 multiplies by the patch embedding, loaded as optional.
    {" llama4 ", [](const Encoder& e) { return need_tensors(e, {"v.patch_embd.weight"}); }},
    // Qwen2-VL convolves with both patch embeddings and asserts no patch bias
    // and no class embedding.
    {" qwen2vl_merger qwen2.5vl_merger ",
     [](const Encoder& e) -> std::string {
         if (std::string missing = need_tensors(e, {"v.patch_embd.weight", "v.patch_embd.weight.1"}); !missing.empty()) {
             return missing;
         }
         for (const char* name : {"v.patch_embd.bias", "v.class_embd"}) {
             if (e.file.tensor(name)) return std::string("tensor ") + name + " is not allowed for " + e.type;
         }
         return {};
     }},
    // The Whisper encoder reads the position embedding's shape and asserts the
    // first block's norms and biases (Q and V biased, K not).
    {" ultravox qwen2a voxtral glma meralion musicflamingo ",
     [](const Encoder& e) -> std::string {
         if (e.n_layer < 1) return "the audio encoder has no blocks, the graph reads the first one";
         if (std::string missing = need_tensors(e, {"a.position_embd.weight", "a.blk.0.ln1.weight", "a.blk.0.ln1.bias",
                                                   "a.blk.0.ln2.weight", "a.blk.0.ln2.bias", "a.blk.0.attn_q.bias",
                                                   "a.blk.0.attn_v.bias"});
             !missing.empty()) {
             return missing;
         }
         if (e.file.tensor("a.blk.0.attn_k.bias")) return "tensor a.blk.0.attn_k.bias is not allowed for " + e.type;
         return {};
     }},
    // The loader asserts a merge of 2 or 4 for MiniCPM-V 4.6.
    {" minicpmv4_6 ",
     [](const Encoder& e) -> std::string {
         const int64_t merge = e.file.u32("clip.vision.projector.scale_factor", 4);
         return merge == 2 || merge == 4 ? "" : "clip.vision.projector.scale_factor " + std::to_string(merge) + " is not 2 or 4";
     }, false},
    // The loader asserts min_tiles <= max_tiles for InternVL (defaults 1 and 12).
    {" internvl ",
     [](const Encoder& e) -> std::string {
         const int64_t low = e.file.u32("clip.vision.preproc_min_tiles", 1);
         const int64_t high = e.file.u32("clip.vision.preproc_max_tiles", 12);
         return low <= high ? "" : "clip.vision.preproc_min_tiles " + std::to_string(low) + " exceeds preproc_max_tiles " + std::to_string(high);
     }, false},
    // The loader asserts 0 <= min_tiles <= max_tiles <= 256 for DeepSeek-OCR.
    {" deepseekocr deepseekocr2 ",
     [](const Encoder& e) -> std::string {
         const int64_t low = e.file.u32("clip.vision.preproc_min_tiles", 2);
         const int64_t high = e.file.u32("clip.vision.preproc_max_tiles", e.type == "deepseekocr" ? 9 : 6);
         return low <= high && high <= 256 ? "" : "clip.vision.preproc_min_tiles/max_tiles " + std::to_string(low) + "/" + std::to_string(high) + " are out of range";
     }, false},
    // The loader asserts a spatial merge above 0 for MiniMax-M3.
    {" minimax_m3 ",
     [](const Encoder& e) -> std::string {
         return e.file.u32("clip.vision.spatial_merge_size", 2) > 0 ? "" : "clip.vision.spatial_merge_size is 0";
     }, false},
    // The loader asserts one window pattern entry per block for MiMo-VL.
    {" mimovl ",
     [](const Encoder& e) -> std::string {
         const int64_t id = e.file.find("clip.vision.wa_pattern_mode");
         if (id < 0 || e.file.type(id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(e.file.gguf(), id) != GGUF_TYPE_INT32) return {};
         const auto n = static_cast<int64_t>(gguf_get_arr_n(e.file.gguf(), id));
         return n == e.n_layer ? "" : "clip.vision.wa_pattern_mode has " + std::to_string(n) + " entries for " + std::to_string(e.n_layer) + " blocks";
     }, false},
    // The loader asserts a subsampling of 8 and an odd convolution kernel for Parakeet.
    {" parakeet ",
     [](const Encoder& e) -> std::string {
         const int64_t factor = e.file.u32("clip.audio.subsampling_factor", 8);
         const int64_t kernel = e.file.u32("clip.audio.conv_kernel_size", 1);
         return factor == 8 && kernel > 0 && kernel % 2 == 1 ? "" : "clip.audio.subsampling_factor " + std::to_string(factor) + " or conv_kernel_size " + std::to_string(kernel) + " is not supported";
     }, false},
    // The loader asserts an audio chunk size in (0, 8192] for Granite Speech.
    {" granite_speech ",
     [](const Encoder& e) -> std::string {
         const int64_t chunk = e.file.u32("clip.audio.chunk_size", 1);
         return chunk > 0 && chunk <= 8192 ? "" : "clip.audio.chunk_size " + std::to_string(chunk) + " is not in 1..8192";
     }, false},
    // The loader asserts the patch embedding of YaSa-2.
    {" yasa2 ", [](const Encoder& e) { return need_tensors(e, {"v.patch_embd.weight"}); }},
};

// The projector types libmtmd knows; it refuses any other with an error.
const char* const kKnownTypes =
    " mlp mlp_norm ldp ldpv2 resampler adapter qwen2vl_merger qwen2.5vl_merger qwen3vl_merger step3vl gemma3 gemma3nv "
    "gemma3na gemma4v gemma4a gemma4uv gemma4ua phi4 idefics3 pixtral ultravox internvl llama4 qwen2a qwen3a glma "
    "qwen2.5o voxtral meralion musicflamingo lfm2 kimivl paddleocr lightonocr cogvlm janus_pro dots_ocr dots3note_v "
    "dots3note_a deepseekocr deepseekocr2 deepseek4v lfm2a glm4v youtuvl yasa2 kimik25 nemotron_v2_vl exaone4_5 "
    "hunyuanvl minicpmv4_6 granite_speech mimovl minimax_m3 granite4_vision mimo_audio parakeet qwen3tts_spkenc "
    "qwen3tts_gen pockettts_spkenc pockettts_gen muse-glimmer ";

// The types that set up audio preprocessing; libmtmd refuses an audio
// encoder of any other type with an error.
const char* const kAudioTypes =
    " parakeet dots3note_a ultravox qwen2a qwen3a glma voxtral meralion musicflamingo mimo_audio qwen3tts_spkenc "
    "pockettts_spkenc pockettts_gen lfm2a gemma4a gemma4ua granite_speech ";

bool listed(const char* list, const std::string& type) {
    return std::strstr(list, (" " + type + " ").c_str()) != nullptr;
}

// libmtmd's loader requires each block's attention output and feed-forward
// (unless it has experts) and stops with an error without them.
bool loader_takes_layers(const Encoder& e) {
    if (e.type == "gemma3nv" || e.type == "qwen3tts_spkenc" || e.type == "pockettts_gen") return true;
    for (int il = 0; il < e.n_layer; ++il) {
        if (!e.file.tensor(e.tensor("%s.blk.%d.attn_out.%s", il, "weight"))) return false;
        if (e.file.tensor(e.tensor("%s.blk.%d.ffn_gate_exps.%s", il, "weight"))) continue;
        if (!e.file.tensor(e.tensor("%s.blk.%d.ffn_up.%s", il, "weight")) ||
            !e.file.tensor(e.tensor("%s.blk.%d.ffn_down.%s", il, "weight"))) {
            return false;
        }
    }
    return true;
}

// The projector type libmtmd builds for one encoder; empty when the key
// holds no string.
std::string projector_type(const Header& file, bool vision) {
    std::string type = file.str("clip.projector_type");
    if (type.empty()) type = file.str(vision ? "clip.vision.projector_type" : "clip.audio.projector_type");
    if (type == "qwen2.5o") type = vision ? "qwen2.5vl_merger" : "qwen2a";
    return type;
}

// The first hazard of one encoder; empty when none, nullopt when libmtmd
// stops loading the file with an error first.
Verdict encoder_hazard(const Header& file, bool vision) {
    std::string type = file.str("clip.projector_type");
    if (type.empty()) {
        const std::string key = vision ? "clip.vision.projector_type" : "clip.audio.projector_type";
        const int64_t id = file.find(key);
        if (id >= 0 && file.type(id) != GGUF_TYPE_STRING) {
            return "key " + key + " is stored as " + gguf_type_name(file.type(id)) + ", libmtmd reads it as str";
        }
        type = file.str(key);
    }
    if (!listed(kKnownTypes, type)) return std::nullopt;
    if (type == "qwen2.5o") type = vision ? "qwen2.5vl_merger" : "qwen2a";
    const Verdict keys = key_types(file, vision ? Scope::vision : Scope::audio, type);
    if (!keys || !keys->empty()) return keys;
    if (!vision && !listed(kAudioTypes, type)) return std::nullopt;
    if (vision && !has_image_norms(file)) return std::nullopt;
    const Encoder encoder(file, vision, type);
    const bool loads = loader_takes_layers(encoder);
    for (const Rule& rule : kRules) {
        if (!listed(rule.types, type) || (rule.graph && !loads)) continue;
        if (std::string reason = rule.check(encoder); !reason.empty()) return reason;
    }
    return std::string();
}

// The first hazard of the file; empty when none.
std::string file_hazard(const Header& file, bool vision, bool audio) {
    if (Verdict keys = key_types(file, Scope::file, ""); keys && !keys->empty()) return *keys;
    // Every tensor libmtmd loads gets a backend buffer; an empty one aborts.
    for (int64_t i = 0; i < gguf_get_n_tensors(file.gguf()); ++i) {
        const int64_t* ne = gguf_get_tensor_ne(file.gguf(), i);
        if (ne[0] == 0 || ne[1] == 0 || ne[2] == 0 || ne[3] == 0) {
            return std::string("tensor ") + gguf_get_tensor_name(file.gguf(), i) + " has no elements";
        }
    }
    if (vision) {
        const Verdict seen = encoder_hazard(file, true);
        if (!seen) return {};  // libmtmd stops before it reads the audio encoder
        if (!seen->empty()) return *seen;
    }
    // libmtmd skips the audio encoder of a Gemma 3n vision file.
    if (audio && !(vision && projector_type(file, true) == "gemma3nv")) return encoder_hazard(file, false).value_or("");
    return {};
}

}  // namespace

bool gguf_bool(const gguf_context* gguf, const char* key) {
    const int64_t id = gguf_find_key(gguf, key);
    return id >= 0 && gguf_get_kv_type(gguf, id) == GGUF_TYPE_BOOL && gguf_get_val_bool(gguf, id);
}

ProjectorFile inspect_projector_file(const char* path) {
    ProjectorFile facts;
    gguf_init_params params{};
    params.no_alloc = true;
    std::unique_ptr<gguf_context, decltype(&gguf_free)> gguf(gguf_init_from_file(path, params), gguf_free);
    if (!gguf) return facts;
    facts.parsed = true;
    facts.vision = gguf_bool(gguf.get(), "clip.has_vision_encoder");
    facts.audio = gguf_bool(gguf.get(), "clip.has_audio_encoder");
    facts.malformed = file_hazard(Header(gguf.get()), facts.vision, facts.audio);
    std::error_code error;
    const std::uintmax_t file_size = std::filesystem::file_size(path, error);
    if (error) return facts;
    const std::uintmax_t base = gguf_get_data_offset(gguf.get());
    for (int64_t i = 0; i < gguf_get_n_tensors(gguf.get()); ++i) {
        const std::uintmax_t offset = gguf_get_tensor_offset(gguf.get(), i);
        const std::uintmax_t size = gguf_get_tensor_size(gguf.get(), i);
        if (base > file_size || offset > file_size - base || size > file_size - base - offset) {
            facts.hazard = std::string("the data of tensor ") + gguf_get_tensor_name(gguf.get(), i) +
                           " ends past the end of the file";
            break;
        }
    }
    return facts;
}

}  // namespace kavio::llama_plugin
