#include "placement/attention_timing.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

namespace kavio::llama_plugin {

bool AttentionShape::operator<(const AttentionShape& o) const {
    return std::tie(head_k, head_v, n_head, n_head_kv) < std::tie(o.head_k, o.head_v, o.n_head, o.n_head_kv);
}

namespace {

// llama.cpp pads the cache positions a graph attends to to 256.
constexpr int64_t kCachePad = 256;
// Runs of each graph; the fastest counts (the others met a busy machine).
constexpr int kStepRuns = 5;
constexpr int kChunkRuns = 3;

int64_t padded(int64_t n) { return (n + kCachePad - 1) / kCachePad * kCachePad; }

struct ContextFree {
    void operator()(ggml_context* c) const { ggml_free(c); }
};
struct BackendFree {
    void operator()(ggml_backend* b) const { ggml_backend_free(b); }
};
struct BufferFree {
    void operator()(ggml_backend_buffer* b) const { ggml_backend_buffer_free(b); }
};

// One attention graph and the inputs it reads besides the cache.
struct Graph {
    ggml_cgraph* graph = nullptr;
    ggml_tensor* q = nullptr;
    ggml_tensor* mask = nullptr;
    int64_t n_q = 0;
    int64_t n_kv = 0;
};

// Attention of n_q queries after `depth` cached positions, as llama.cpp's
// build_attn_mha makes it from cache views (get_k / get_v).
Graph build(ggml_context* ctx, const AttentionShape& s, ggml_tensor* k_cache, ggml_tensor* v_cache,
            int64_t kv_size, int64_t n_q, bool flash) {
    Graph g;
    g.n_q = n_q;
    g.n_kv = std::min(kv_size, padded(kTurnDepth + n_q));
    const float scale = 1.0f / std::sqrt(static_cast<float>(s.head_k));
    const size_t k_row = ggml_row_size(k_cache->type, s.head_k);
    const size_t k_pos = ggml_row_size(k_cache->type, int64_t{s.head_k} * s.n_head_kv);

    g.q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, s.head_k, s.n_head, n_q);
    ggml_tensor* q = ggml_permute(ctx, g.q, 0, 2, 1, 3);
    ggml_tensor* k = ggml_view_4d(ctx, k_cache, s.head_k, s.n_head_kv, g.n_kv, 1, k_row, k_pos, k_pos * kv_size, 0);
    k = ggml_permute(ctx, k, 0, 2, 1, 3);
    g.mask = ggml_new_tensor_4d(ctx, flash ? GGML_TYPE_F16 : GGML_TYPE_F32, g.n_kv, n_q, 1, 1);

    ggml_tensor* out = nullptr;
    if (flash) {
        const size_t v_row = ggml_row_size(v_cache->type, s.head_v);
        const size_t v_pos = ggml_row_size(v_cache->type, int64_t{s.head_v} * s.n_head_kv);
        ggml_tensor* v = ggml_view_4d(ctx, v_cache, s.head_v, s.n_head_kv, g.n_kv, 1, v_row, v_pos, v_pos * kv_size, 0);
        v = ggml_permute(ctx, v, 0, 2, 1, 3);
        out = ggml_flash_attn_ext(ctx, q, k, v, g.mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
        out = ggml_reshape_2d(ctx, out, out->ne[0] * out->ne[1], out->ne[2] * out->ne[3]);
    } else {
        // The transposed V cache of the plain path: positions are the rows.
        ggml_tensor* v = ggml_view_4d(ctx, v_cache, g.n_kv, s.n_head_kv, s.head_v, 1,
                                      ggml_row_size(v_cache->type, kv_size * s.head_v),
                                      ggml_row_size(v_cache->type, kv_size),
                                      ggml_row_size(v_cache->type, kv_size * s.head_v * s.n_head_kv), 0);
        v = ggml_permute(ctx, v, 0, 2, 1, 3);
        ggml_tensor* kq = ggml_mul_mat(ctx, k, q);
        ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
        kq = ggml_soft_max_ext(ctx, kq, g.mask, scale, 0.0f);
        ggml_tensor* kqv = ggml_mul_mat(ctx, v, kq);
        out = ggml_permute(ctx, kqv, 0, 2, 1, 3);
        out = ggml_cont_2d(ctx, out, out->ne[0] * out->ne[1], out->ne[2] * out->ne[3]);
    }
    g.graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(g.graph, out);
    return g;
}

void fill_inputs(const Graph& g, std::mt19937& random) {
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> q(static_cast<size_t>(ggml_nelements(g.q)));
    for (float& x : q) x = value(random);
    ggml_backend_tensor_set(g.q, q.data(), 0, ggml_nbytes(g.q));
    // Causal: query i sees the history and the chunk up to itself.
    std::vector<float> mask(static_cast<size_t>(g.n_kv * g.n_q));
    for (int64_t i = 0; i < g.n_q; ++i) {
        for (int64_t j = 0; j < g.n_kv; ++j) {
            mask[static_cast<size_t>(i * g.n_kv + j)] = j <= kTurnDepth + i ? 0.0f : -INFINITY;
        }
    }
    if (g.mask->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> half(mask.size());
        ggml_fp32_to_fp16_row(mask.data(), half.data(), static_cast<int64_t>(mask.size()));
        ggml_backend_tensor_set(g.mask, half.data(), 0, ggml_nbytes(g.mask));
    } else {
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    }
}

void fill_cache(ggml_tensor* cache, std::mt19937& random) {
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> values(static_cast<size_t>(ggml_nelements(cache)));
    for (float& x : values) x = value(random);
    std::vector<ggml_fp16_t> half(values.size());
    ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<int64_t>(values.size()));
    ggml_backend_tensor_set(cache, half.data(), 0, ggml_nbytes(cache));
}

// Microseconds of one run of the graph, or a negative value when it fails.
double run_us(ggml_backend_t backend, const Graph& g) {
    const auto t0 = std::chrono::steady_clock::now();
    if (ggml_backend_graph_compute(backend, g.graph) != GGML_STATUS_SUCCESS) return -1;
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

bool timeable(const AttentionShape& s) {
    return s.head_k > 0 && s.head_v > 0 && s.n_head > 0 && s.n_head_kv > 0 && s.head_k <= kMaxTimedHeadWidth &&
           s.head_v <= kMaxTimedHeadWidth && s.n_head <= kMaxTimedHeads && s.n_head % s.n_head_kv == 0;
}

}  // namespace

std::optional<AttentionTimes> time_attention_turn(const AttentionShape& shape, int n_threads) {
    if (!timeable(shape) || n_threads <= 0) return std::nullopt;
    ggml_backend_dev_t device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (device == nullptr) return std::nullopt;
    std::unique_ptr<ggml_backend, BackendFree> backend(ggml_backend_dev_init(device, nullptr));
    if (!backend) return std::nullopt;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
    if (auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
            ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"))) {
        set_threads(backend.get(), n_threads);
    }

    ggml_init_params params{};
    params.mem_size = ggml_tensor_overhead() * 64 + ggml_graph_overhead() * 4;
    params.no_alloc = true;
    std::unique_ptr<ggml_context, ContextFree> ctx(ggml_init(params));
    if (!ctx) return std::nullopt;
    const int64_t kv_size = padded(kTurnDepth + kTurnPromptTokens);
    ggml_tensor* k_cache =
        ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, int64_t{shape.head_k} * shape.n_head_kv, kv_size);
    ggml_tensor* v_cache =
        ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, int64_t{shape.head_v} * shape.n_head_kv, kv_size);
    const Graph graphs[4] = {
        build(ctx.get(), shape, k_cache, v_cache, kv_size, kTurnPromptTokens, false),
        build(ctx.get(), shape, k_cache, v_cache, kv_size, kTurnPromptTokens, true),
        build(ctx.get(), shape, k_cache, v_cache, kv_size, 1, false),
        build(ctx.get(), shape, k_cache, v_cache, kv_size, 1, true),
    };
    std::unique_ptr<ggml_backend_buffer, BufferFree> buffer(
        ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    if (!buffer) return std::nullopt;
    std::mt19937 random(7);
    fill_cache(k_cache, random);
    fill_cache(v_cache, random);
    for (const Graph& g : graphs) fill_inputs(g, random);

    // Fastest of alternating runs: [plain chunk, flash chunk, plain step, flash step].
    double best[4] = {-1, -1, -1, -1};
    for (int run = 0; run < std::max(kStepRuns, kChunkRuns); ++run) {
        for (int i = 0; i < 4; ++i) {
            if (i < 2 && run >= kChunkRuns) continue;
            // The first run of each pair alternates, so neither path always
            // meets the other's warm caches.
            const int index = (run % 2 == 0) ? i : (i ^ 1);
            const double us = run_us(backend.get(), graphs[index]);
            if (us < 0) return std::nullopt;
            if (best[index] < 0 || us < best[index]) best[index] = us;
        }
    }
    AttentionTimes times;
    times.plain_us = best[0] + kTurnSteps * best[2];
    times.flash_us = best[1] + kTurnSteps * best[3];
    return times;
}

}  // namespace kavio::llama_plugin
