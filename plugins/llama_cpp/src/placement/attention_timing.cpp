/*
 * Estimates what one chat turn's attention costs on the CPU with and without flash attention, for
 * a single head shape. A prompt chunk and a one-token step are built for each path over shared
 * caches, then allocated together, filled and run in turn. The fastest run of each graph enters a
 * weighted sum per path. A failure at any stage gives no times at all, so a caller never compares
 * a partial measurement.
 */
#include "placement/attention_timing.hpp"

#include "placement/attention_graph.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <tuple>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

namespace kavio::llama_plugin {

// Orders by all four fields, so the shape can be a map key; leaving one out would make different
// shapes share one timing.
bool AttentionShape::operator<(const AttentionShape& o) const {
    return std::tie(head_k, head_v, n_head, n_head_kv) < std::tie(o.head_k, o.head_v, o.n_head, o.n_head_kv);
}

namespace {

// Runs of each graph; the fastest counts (the others met a busy machine).
constexpr int kStepRuns = 5;
constexpr int kChunkRuns = 3;

struct ContextFree {
    void operator()(ggml_context* c) const { ggml_free(c); }
};
struct BufferFree {
    void operator()(ggml_backend_buffer* b) const { ggml_backend_buffer_free(b); }
};

// Microseconds of one run of the graph, or a negative value when it fails.
double run_us(ggml_backend_t backend, const AttentionGraph& g) {
    const auto t0 = std::chrono::steady_clock::now();
    if (ggml_backend_graph_compute(backend, g.graph) != GGML_STATUS_SUCCESS) return -1;
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// The positive checks come first, so the remainder never divides by zero. 32 heads over 8 K/V
// heads pass, 32 over 12 do not, as K could not be broadcast.
bool timeable(const AttentionShape& s) {
    return s.head_k > 0 && s.head_v > 0 && s.n_head > 0 && s.n_head_kv > 0 && s.head_k <= kMaxTimedHeadWidth &&
           s.head_v <= kMaxTimedHeadWidth && s.n_head <= kMaxTimedHeads && s.n_head % s.n_head_kv == 0;
}

}  // namespace

std::optional<AttentionTimes> time_attention_turn(const AttentionShape& shape, int n_threads) {
    if (!timeable(shape) || n_threads <= 0) return std::nullopt;
    const CpuBackend backend = make_cpu_backend(n_threads);
    if (!backend) return std::nullopt;

    ggml_init_params params{};
    // Room for metadata only. The two caches, two plain graphs of 12 tensors and two flash graphs
    // of 9 make 44, so added operations must stay within 64.
    params.mem_size = ggml_tensor_overhead() * 64 + ggml_graph_overhead() * 4;
    params.no_alloc = true;
    std::unique_ptr<ggml_context, ContextFree> ctx(ggml_init(params));
    if (!ctx) return std::nullopt;
    const int64_t kv_size = padded_cache_positions(kTurnDepth + kTurnPromptTokens);
    ggml_tensor* k_cache =
        ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, int64_t{shape.head_k} * shape.n_head_kv, kv_size);
    // Both paths read this one cache, each in its own layout; the element count is the same, and
    // random values suit timing either way.
    ggml_tensor* v_cache =
        ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, int64_t{shape.head_v} * shape.n_head_kv, kv_size);
    const int64_t n_kv_chunk = std::min(kv_size, padded_cache_positions(kTurnDepth + kTurnPromptTokens));
    // A step may attend to fewer positions than the chunk: depth 250 with a 50-token prompt would
    // give 256 against 512.
    const int64_t n_kv_step = std::min(kv_size, padded_cache_positions(kTurnDepth + 1));
    const AttentionGraph graphs[4] = {
        build_attention_graph(ctx.get(), shape, k_cache, v_cache, kv_size, kTurnDepth, kTurnPromptTokens,
                              n_kv_chunk, false),
        build_attention_graph(ctx.get(), shape, k_cache, v_cache, kv_size, kTurnDepth, kTurnPromptTokens,
                              n_kv_chunk, true),
        build_attention_graph(ctx.get(), shape, k_cache, v_cache, kv_size, kTurnDepth, 1, n_kv_step, false),
        build_attention_graph(ctx.get(), shape, k_cache, v_cache, kv_size, kTurnDepth, 1, n_kv_step, true),
    };
    // Allocation covers the tensors the context holds now, so every graph must exist already.
    // Declared last, the buffer is freed before the context and backend.
    std::unique_ptr<ggml_backend_buffer, BufferFree> buffer(
        ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    if (!buffer) return std::nullopt;
    std::mt19937 random(7);
    fill_attention_cache(k_cache, random);
    fill_attention_cache(v_cache, random);
    for (const AttentionGraph& g : graphs) fill_attention_inputs(g, random);

    // Fastest of alternating runs: [plain chunk, flash chunk, plain step, flash step].
    double best[4] = {-1, -1, -1, -1};
    for (int run = 0; run < std::max(kStepRuns, kChunkRuns); ++run) {
        for (int i = 0; i < 4; ++i) {
            // Chunks stop after three rounds while steps run five. The swap below stays within a
            // pair, so testing i skips both chunk graphs.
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
    // Steps can outweigh the chunk: chunks of 900 and 1000 us with steps of 30 and 20 us would
    // break even at ten steps.
    times.plain_us = best[0] + kTurnSteps * best[2];
    times.flash_us = best[1] + kTurnSteps * best[3];
    return times;
}

}  // namespace kavio::llama_plugin
