/*
 * Describes one layer's attention as a ggml graph in either of two forms, and supplies the inputs,
 * cache contents and CPU backend needed to run it. Building a graph only records tensors and
 * operations, so the caller has to allocate the context's tensors between building and filling.
 * Both forms read K in the same layout and give the same output shape, but they read V in
 * different layouts. Comparing their results therefore needs the V values transposed from one
 * cache into a second.
 */
#include "placement/attention_graph.hpp"

#include <cmath>
#include <vector>

namespace kavio::llama_plugin {

AttentionGraph build_attention_graph(ggml_context* ctx, const AttentionShape& s, ggml_tensor* k_cache,
                                     ggml_tensor* v_cache, int64_t kv_size, int64_t depth, int64_t n_q, int64_t n_kv,
                                     bool flash) {
    AttentionGraph g;
    g.n_q = n_q;
    g.n_kv = n_kv;
    g.depth = depth;
    const float scale = 1.0f / std::sqrt(static_cast<float>(s.head_k));
    const size_t k_row = ggml_row_size(k_cache->type, s.head_k);
    // Byte strides of one head's key and of one whole position. With F16, head_k 64 and n_head_kv
    // 8 they are 128 and 1024.
    const size_t k_pos = ggml_row_size(k_cache->type, int64_t{s.head_k} * s.n_head_kv);

    g.q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, s.head_k, s.n_head, n_q);
    ggml_tensor* q = ggml_permute(ctx, g.q, 0, 2, 1, 3);
    ggml_tensor* k = ggml_view_4d(ctx, k_cache, s.head_k, s.n_head_kv, n_kv, 1, k_row, k_pos, k_pos * kv_size, 0);
    // K becomes [head_k, n_kv, n_head_kv] and Q [head_k, n_q, n_head], so products run per head.
    // Fewer K heads than Q heads are broadcast, which needs n_head to be a multiple of n_head_kv.
    k = ggml_permute(ctx, k, 0, 2, 1, 3);
    g.mask = ggml_new_tensor_4d(ctx, flash ? GGML_TYPE_F16 : GGML_TYPE_F32, n_kv, n_q, 1, 1);

    ggml_tensor* out = nullptr;
    if (flash) {
        const size_t v_row = ggml_row_size(v_cache->type, s.head_v);
        const size_t v_pos = ggml_row_size(v_cache->type, int64_t{s.head_v} * s.n_head_kv);
        ggml_tensor* v = ggml_view_4d(ctx, v_cache, s.head_v, s.n_head_kv, n_kv, 1, v_row, v_pos, v_pos * kv_size, 0);
        v = ggml_permute(ctx, v, 0, 2, 1, 3);
        out = ggml_flash_attn_ext(ctx, q, k, v, g.mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
        // The flash result already has heads before queries and is contiguous, so a reshape is
        // enough here.
        out = ggml_reshape_2d(ctx, out, out->ne[0] * out->ne[1], out->ne[2] * out->ne[3]);
    } else {
        // The transposed V cache of the plain path: positions are the rows.
        ggml_tensor* v = ggml_view_4d(ctx, v_cache, n_kv, s.n_head_kv, s.head_v, 1,
                                      ggml_row_size(v_cache->type, kv_size * s.head_v),
                                      ggml_row_size(v_cache->type, kv_size),
                                      ggml_row_size(v_cache->type, kv_size * s.head_v * s.n_head_kv), 0);
        // The view's head stride is larger than its value stride; this swap gives [n_kv, head_v,
        // n_head_kv], with positions first because ggml_mul_mat sums over the first dimension.
        v = ggml_permute(ctx, v, 0, 2, 1, 3);
        ggml_tensor* kq = ggml_mul_mat(ctx, k, q);
        ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
        // Softmax runs over the n_kv positions after scaling and adding the mask, so a -inf entry
        // gets weight zero.
        kq = ggml_soft_max_ext(ctx, kq, g.mask, scale, 0.0f);
        ggml_tensor* kqv = ggml_mul_mat(ctx, v, kq);
        out = ggml_permute(ctx, kqv, 0, 2, 1, 3);
        // The permute changed only the strides, so the values must be copied to become contiguous
        // before heads are merged.
        out = ggml_cont_2d(ctx, out, out->ne[0] * out->ne[1], out->ne[2] * out->ne[3]);
    }
    g.out = out;
    g.graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(g.graph, out);
    return g;
}

void fill_attention_inputs(const AttentionGraph& g, std::mt19937& random, float q_range) {
    std::uniform_real_distribution<float> value(-q_range, q_range);
    std::vector<float> q(static_cast<size_t>(ggml_nelements(g.q)));
    for (float& x : q) x = value(random);
    ggml_backend_tensor_set(g.q, q.data(), 0, ggml_nbytes(g.q));
    std::vector<float> mask(static_cast<size_t>(g.n_kv * g.n_q));
    for (int64_t i = 0; i < g.n_q; ++i) {
        for (int64_t j = 0; j < g.n_kv; ++j) {
            // Position depth + i is the query's own. At depth 4, query 0 sees positions 0 to 4 and
            // query 1 sees 0 to 5.
            mask[static_cast<size_t>(i * g.n_kv + j)] = j <= g.depth + i ? 0.0f : -INFINITY;
        }
    }
    // The byte count comes from the tensor, so the data must be in its type; -inf survives the
    // conversion to half.
    if (g.mask->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> half(mask.size());
        ggml_fp32_to_fp16_row(mask.data(), half.data(), static_cast<int64_t>(mask.size()));
        ggml_backend_tensor_set(g.mask, half.data(), 0, ggml_nbytes(g.mask));
    } else {
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    }
}

void fill_attention_cache(ggml_tensor* cache, std::mt19937& random) {
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> values(static_cast<size_t>(ggml_nelements(cache)));
    for (float& x : values) x = value(random);
    std::vector<ggml_fp16_t> half(values.size());
    ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<int64_t>(values.size()));
    ggml_backend_tensor_set(cache, half.data(), 0, ggml_nbytes(cache));
}

void copy_transposed_v_cache(const ggml_tensor* v_rows, ggml_tensor* v_transposed, const AttentionShape& s) {
    const int64_t row = int64_t{s.head_v} * s.n_head_kv;
    const int64_t kv_size = ggml_nelements(v_rows) / row;
    std::vector<ggml_fp16_t> rows(static_cast<size_t>(ggml_nelements(v_rows)));
    ggml_backend_tensor_get(v_rows, rows.data(), 0, ggml_nbytes(v_rows));
    std::vector<ggml_fp16_t> transposed(rows.size());
    for (int64_t p = 0; p < kv_size; ++p) {
        for (int64_t h = 0; h < s.n_head_kv; ++h) {
            for (int64_t d = 0; d < s.head_v; ++d) {
                // With kv_size 256, head_v 64 and two heads, value 3 of head 1 at position 5 moves
                // from index 707 to 67 * 256 + 5 = 17157.
                transposed[static_cast<size_t>((h * s.head_v + d) * kv_size + p)] =
                    rows[static_cast<size_t>(p * row + h * s.head_v + d)];
            }
        }
    }
    ggml_backend_tensor_set(v_transposed, transposed.data(), 0, ggml_nbytes(v_transposed));
}

CpuBackend make_cpu_backend(int n_threads) {
    ggml_backend_dev_t device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (device == nullptr) return nullptr;
    CpuBackend backend(ggml_backend_dev_init(device, nullptr));
    if (!backend) return nullptr;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
    // The thread setter is looked up by name in the device's registry; if it is not offered, the
    // backend keeps its default thread count.
    if (auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
            ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"))) {
        set_threads(backend.get(), n_threads);
    }
    return backend;
}

}  // namespace kavio::llama_plugin
