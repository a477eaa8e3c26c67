// Greedy decoding through raw libllama with flash attention on and off, in
// lockstep, on the text fixtures that have attention: how closely the two
// paths agree, and that where their texts part the choice was a near-tie.
//
// On the CPU both paths read the same FP16 cache and round Q to FP16, but
// they sum differently: the plain path rounds the softmax weights to FP16 once
// and sums the value rows in FP32; the flash kernel sums them in an FP16
// accumulator, rounding after every cached position. FP16 has an 11-bit
// significand, a rounding error of up to 2^-11 (about 4.9e-4) of the value
// per operation, so over the few dozen positions here the attention outputs,
// and after two layers the logits, differ by some 1e-3 of their size (4e-4 to
// 4e-3 measured with F32 and F16 weights). kFp16Tolerance, 1e-2 of the logit
// scale, is twenty such roundings.
//
// Q8_0 and Q4_0 weights add a step: ggml quantizes every matmul's input to
// Q8_0 (8 bits, a step of 1/127 of the largest magnitude in each block of 32
// values). An FP16-sized difference moves some inputs across a rounding
// boundary, and each one that crosses changes by a whole step, so the
// difference grows to the order of that step (7.9e-3) and builds up over the
// matmuls: 0.8% to 3.6% of the logit scale measured on the quantized fixtures
// and on quantized.gguf's shapes in Q8_0 only, against 0.4% for the same
// weights in F16. kQuantizedTolerance, 5e-2, is six such steps.
//
// Per fixture: at every step both paths' logits agree within the tolerance
// (times the logit scale, at least 1); the greedy texts are the same up to the
// first step where the choices differ, and at that step the plain path's
// choice leads the flash path's by no more than the same bound, i.e. only a
// tie up to rounding parts them. The oracle and random fixtures must not part
// within kTokens steps, nor oracle_quantized (Q8_0, attention results in its
// residual stream, each choice ahead by most of the logit scale); the
// quantized one (random weights, many near-equal logits) may (measured: after
// four tokens).
//
// The fixtures have one head shape and few cached positions, so the kernels
// below the tiled one's 64 rows (single-token decode, a next turn's short
// prompt, batched decode; kavio patches ggml's CPU flash attention there) are
// also compared on their own, one layer's attention on ggml's CPU backend,
// against the plain path as llama.cpp builds both (placement/attention_graph):
// key widths 64 and 128, 1, 4 and 8 query heads per key/value head, 1 to 63
// queries, an empty cache, a deep one, and cache views whose length is not a
// multiple of the kernels' 64-position tiles. Two threads, so that the cached
// positions of few key/value heads are split between them. Queries are large
// enough that the softmax is peaked: a position weighed wrongly moves the
// output by much more than rounding.
#include <gtest/gtest.h>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <llama.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "placement/attention_graph.hpp"

namespace {

constexpr const char* kPrompt = "Hello world, the cafe is open and the";
constexpr int kTokens = 40;
constexpr float kFp16Tolerance = 1e-2f;
constexpr float kQuantizedTolerance = 5e-2f;

struct ModelFree {
    void operator()(llama_model* m) const { llama_model_free(m); }
};
struct ContextFree {
    void operator()(llama_context* c) const { llama_free(c); }
};
using Model = std::unique_ptr<llama_model, ModelFree>;
using Context = std::unique_ptr<llama_context, ContextFree>;

void errors_only(ggml_log_level level, const char* text, void*) {
    if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

class AttentionPaths : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        llama_log_set(errors_only, nullptr);
        llama_backend_init();
    }
    static void TearDownTestSuite() { llama_backend_free(); }
};

Context context_for(llama_model* model, llama_flash_attn_type type) {
    llama_context_params params = llama_context_default_params();
    params.n_ctx = 256;
    params.n_batch = 256;
    params.n_ubatch = 256;
    params.n_threads = 2;
    params.n_threads_batch = 2;
    params.flash_attn_type = type;
    params.no_perf = true;
    return Context(llama_init_from_model(model, params));
}

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text) {
    std::vector<llama_token> tokens(text.size() + 8);
    const int32_t n = llama_tokenize(vocab, text.c_str(), static_cast<int32_t>(text.size()), tokens.data(),
                                     static_cast<int32_t>(tokens.size()), true, false);
    tokens.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return tokens;
}

llama_token argmax(const float* logits, int32_t n_vocab) {
    return static_cast<llama_token>(std::max_element(logits, logits + n_vocab) - logits);
}

TEST_F(AttentionPaths, GreedyTextsPartOnlyAtANearTie) {
    struct Case {
        const char* fixture;
        float tolerance;  // of the logit scale
        bool may_part;
    };
    const Case cases[] = {
        {"oracle.gguf", kFp16Tolerance, false},
        {"random.gguf", kFp16Tolerance, false},
        {"quantized.gguf", kQuantizedTolerance, true},
        {"oracle_quantized.gguf", kQuantizedTolerance, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        llama_model_params model_params = llama_model_default_params();
        model_params.n_gpu_layers = 0;
        const std::string path = std::string(KAVIO_FIXTURE_DIR) + "/" + c.fixture;
        const Model model(llama_model_load_from_file(path.c_str(), model_params));
        ASSERT_NE(model, nullptr);
        const llama_vocab* vocab = llama_model_get_vocab(model.get());
        const int32_t n_vocab = llama_vocab_n_tokens(vocab);

        // [0] flash attention, [1] the plain path.
        const Context contexts[2] = {context_for(model.get(), LLAMA_FLASH_ATTN_TYPE_ENABLED),
                                     context_for(model.get(), LLAMA_FLASH_ATTN_TYPE_DISABLED)};
        ASSERT_NE(contexts[0], nullptr);
        ASSERT_NE(contexts[1], nullptr);

        std::vector<llama_token> prompt = tokenize(vocab, kPrompt);
        ASSERT_FALSE(prompt.empty());
        for (const Context& ctx : contexts) {
            ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size()))),
                      0);
        }

        // Past an end-of-text token too: every step compares the paths.
        for (int step = 0; step < kTokens; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const float* flash = llama_get_logits_ith(contexts[0].get(), -1);
            const float* plain = llama_get_logits_ith(contexts[1].get(), -1);
            float scale = 1, largest_difference = 0;
            for (int32_t u = 0; u < n_vocab; ++u) {
                scale = std::max(scale, std::fabs(plain[u]));
                largest_difference = std::max(largest_difference, std::fabs(flash[u] - plain[u]));
            }
            const float bound = c.tolerance * scale;
            EXPECT_LE(largest_difference, bound);

            llama_token chosen[2] = {argmax(flash, n_vocab), argmax(plain, n_vocab)};
            if (chosen[0] != chosen[1]) {
                const float lead = plain[chosen[1]] - plain[chosen[0]];
                EXPECT_TRUE(c.may_part) << "flash chose " << chosen[0] << ", plain " << chosen[1] << " by " << lead;
                EXPECT_LE(lead, bound) << "the plain path's choice leads the flash path's by more than rounding";
                std::printf("%s: the paths part at step %d, where the plain path's choice leads by %.3g "
                            "(logit scale %.3g, largest difference %.3g)\n",
                            c.fixture, step, lead, scale, largest_difference);
                break;
            }
            for (const Context& ctx : contexts) {
                ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(&chosen[1], 1)), 0);
            }
        }
    }
}

TEST_F(AttentionPaths, SmallBatchKernelsAgreeWithThePlainPath) {
    using kavio::llama_plugin::AttentionGraph;
    using kavio::llama_plugin::AttentionShape;
    constexpr uint32_t kHeads = 8;
    constexpr int64_t kMaxQueries = 63;
    constexpr int64_t kDeep = 1000;
    const int64_t queries[] = {1, 2, 5, 8, 20, 31, kMaxQueries};
    struct Cache {
        int64_t depth;
        bool padded;  // as llama.cpp views it, or 29 positions past the last query
    };
    const Cache caches[] = {{0, true}, {kDeep, true}, {600, false}};
    const kavio::llama_plugin::CpuBackend backend = kavio::llama_plugin::make_cpu_backend(2);
    ASSERT_NE(backend, nullptr);

    for (const uint32_t width : {64u, 128u}) {
        for (const uint32_t group : {1u, 4u, 8u}) {
            const AttentionShape shape{width, width, kHeads, kHeads / group};
            SCOPED_TRACE(testing::Message() << "key width " << width << ", " << group << " query heads per key/value head");
            ggml_init_params params{};
            params.mem_size = ggml_tensor_overhead() * 1024 + ggml_graph_overhead() * 64;
            params.no_alloc = true;
            std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(ggml_init(params), ggml_free);
            ASSERT_NE(ctx, nullptr);
            const int64_t kv_size = kavio::llama_plugin::padded_cache_positions(kDeep + kMaxQueries);
            ggml_tensor* k_cache = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, int64_t{width} * shape.n_head_kv, kv_size);
            // V as each path's cache holds it: position rows for flash attention, transposed for the plain path.
            ggml_tensor* v_rows = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, int64_t{width} * shape.n_head_kv, kv_size);
            ggml_tensor* v_transposed =
                ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, int64_t{width} * shape.n_head_kv, kv_size);
            struct Pair {
                AttentionGraph flash, plain;
            };
            std::vector<Pair> pairs;
            for (const Cache& cache : caches) {
                for (const int64_t n_q : queries) {
                    const int64_t n_kv = cache.padded
                                             ? std::min(kv_size, kavio::llama_plugin::padded_cache_positions(cache.depth + n_q))
                                             : cache.depth + n_q + 29;
                    pairs.push_back({kavio::llama_plugin::build_attention_graph(ctx.get(), shape, k_cache, v_rows, kv_size,
                                                                                 cache.depth, n_q, n_kv, true),
                                     kavio::llama_plugin::build_attention_graph(ctx.get(), shape, k_cache, v_transposed,
                                                                                 kv_size, cache.depth, n_q, n_kv, false)});
                }
            }
            std::unique_ptr<ggml_backend_buffer, decltype(&ggml_backend_buffer_free)> buffer(
                ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()), ggml_backend_buffer_free);
            ASSERT_NE(buffer, nullptr);
            std::mt19937 random(11);
            kavio::llama_plugin::fill_attention_cache(k_cache, random);
            kavio::llama_plugin::fill_attention_cache(v_rows, random);
            kavio::llama_plugin::copy_transposed_v_cache(v_rows, v_transposed, shape);

            for (const Pair& pair : pairs) {
                SCOPED_TRACE(testing::Message() << pair.flash.n_q << " queries after " << pair.flash.depth
                                                << " positions, " << pair.flash.n_kv << " in view");
                const unsigned seed = static_cast<unsigned>(random());
                std::mt19937 same_flash(seed), same_plain(seed);
                kavio::llama_plugin::fill_attention_inputs(pair.flash, same_flash, 8.0f);
                kavio::llama_plugin::fill_attention_inputs(pair.plain, same_plain, 8.0f);
                ASSERT_EQ(ggml_backend_graph_compute(backend.get(), pair.flash.graph), GGML_STATUS_SUCCESS);
                ASSERT_EQ(ggml_backend_graph_compute(backend.get(), pair.plain.graph), GGML_STATUS_SUCCESS);
                const size_t n = static_cast<size_t>(ggml_nelements(pair.plain.out));
                ASSERT_EQ(ggml_nelements(pair.flash.out), ggml_nelements(pair.plain.out));
                std::vector<float> flash(n), plain(n);
                ggml_backend_tensor_get(pair.flash.out, flash.data(), 0, n * sizeof(float));
                ggml_backend_tensor_get(pair.plain.out, plain.data(), 0, n * sizeof(float));
                float scale = 0, largest_difference = 0;
                for (size_t i = 0; i < n; ++i) {
                    scale = std::max(scale, std::fabs(plain[i]));
                    largest_difference = std::max(largest_difference, std::fabs(flash[i] - plain[i]));
                }
                ASSERT_GT(scale, 0.1f) << "the softmax is not peaked";
                EXPECT_LE(largest_difference, kFp16Tolerance * scale);
            }
        }
    }
}

}  // namespace
