// The attention of one layer as llama.cpp builds it from its cache on the CPU
// (build_attn_mha over get_k / get_v views): flash_attn_ext on an F16 cache,
// or K*Q, softmax and V*KQ on a transposed V cache; plus a CPU backend to run
// it. Shared by the timing behind the attention choice and by the tests that
// compare the two paths' results.
#pragma once

#include <cstdint>
#include <memory>
#include <random>

#include <ggml-backend.h>
#include <ggml.h>

#include "placement/attention_timing.hpp"

namespace kavio::llama_plugin {

// llama.cpp pads the cache positions a graph attends to to 256.
inline constexpr int64_t kCachePad = 256;

inline int64_t padded_cache_positions(int64_t n) { return (n + kCachePad - 1) / kCachePad * kCachePad; }

// One attention graph and the inputs it reads besides the cache.
struct AttentionGraph {
    ggml_cgraph* graph = nullptr;
    ggml_tensor* q = nullptr;     // F32 [head_k, n_head, n_q]
    ggml_tensor* mask = nullptr;  // [n_kv, n_q]: F16 for flash, F32 for the plain path
    ggml_tensor* out = nullptr;   // F32 [head_v * n_head, n_q], the same layout on both paths
    int64_t n_q = 0;
    int64_t n_kv = 0;
    int64_t depth = 0;
};

// n_q queries after `depth` cached positions, attending to the first n_kv
// positions of caches of kv_size positions (k_cache: F16 [head_k * n_head_kv,
// kv_size]; v_cache: the same with head_v, read row-wise by flash attention
// and transposed by the plain path, as llama.cpp stores it for each path). n_kv <= kv_size; llama.cpp uses
// min(kv_size, padded_cache_positions(depth + n_q)). ctx must have no_alloc.
AttentionGraph build_attention_graph(ggml_context* ctx, const AttentionShape& shape, ggml_tensor* k_cache,
                                     ggml_tensor* v_cache, int64_t kv_size, int64_t depth, int64_t n_q, int64_t n_kv,
                                     bool flash);

// Queries uniform in [-q_range, q_range] and the causal mask: query i sees
// positions 0..depth+i, the rest (up to n_kv) is -inf. Tensors allocated.
void fill_attention_inputs(const AttentionGraph& g, std::mt19937& random, float q_range = 1.0f);

// An F16 cache of values uniform in [-1, 1]. Tensor allocated.
void fill_attention_cache(ggml_tensor* cache, std::mt19937& random);

// Copies an F16 V cache as flash attention reads it (rows of head_v *
// n_head_kv values per position) into the layout of the plain path's cache
// (per key/value head and value index, kv_size positions), so that both paths
// attend to the same values. Both tensors allocated, of the same size.
void copy_transposed_v_cache(const ggml_tensor* v_rows, ggml_tensor* v_transposed, const AttentionShape& shape);

struct CpuBackendFree {
    void operator()(ggml_backend* b) const { ggml_backend_free(b); }
};
using CpuBackend = std::unique_ptr<ggml_backend, CpuBackendFree>;

// ggml's CPU backend with n_threads threads; null when there is none.
CpuBackend make_cpu_backend(int n_threads);

}  // namespace kavio::llama_plugin
