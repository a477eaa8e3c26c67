// Text generation speed through kavio against a plain libllama loop doing the
// same work in the same process: batched prompt decode, then greedy one-token
// steps, alternating runs. Also the time to first token of a second chat turn
// that resends its history, against the cold first turn.
//
//   llm_bench MODEL [--threads N] [--prompt N] [--generate N] [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <strings.h>
#include <vector>

#include <llama.h>

#include "bench_support.hpp"
#include "kavio/kavio.h"

namespace {

using kavio_bench::median;
using kavio_bench::seconds_since;

// history, turn and ctx are missing from the usage line. A run needs prompt plus generate tokens
// to fit in ctx (512 + 128 = 640 of 2048), and the chat part needs history + turn + 1 (1021).
struct Options {
    const char* model = nullptr;
    int threads = 2;
    int prompt = 512;
    int generate = 128;
    int runs = 5;
    int history = 1000;
    int turn = 20;
    int ctx = 2048;
};

// Both run() methods fill this by position, so swapping the fields would silently swap the printed
// columns.
struct Rates {
    double prompt_tps = 0;
    double decode_tps = 0;
};

// Ordinary (non-control) token ids, deterministic.
std::vector<llama_token> synthetic_prompt(const llama_vocab* vocab, int count, unsigned seed) {
    // A fixed seed repeats the same ids on every call, but uniform_int_distribution may map them
    // differently under another standard library.
    std::mt19937 rng(seed);
    const int n_vocab = llama_vocab_n_tokens(vocab);
    std::uniform_int_distribution<int> pick(0, n_vocab - 1);
    std::vector<llama_token> tokens;
    // Rejected ids don't count, so the result has exactly count tokens; a zero or negative count
    // returns an empty vector.
    while (static_cast<int>(tokens.size()) < count) {
        const llama_token t = pick(rng);
        if (llama_vocab_is_control(vocab, t) || llama_vocab_is_eog(vocab, t)) continue;
        tokens.push_back(t);
    }
    return tokens;
}

// The plain loop: what a program calling libllama directly would do.
class PlainLoop {
public:
    explicit PlainLoop(const Options& o) {
        llama_model_params mp = llama_model_default_params();
        mp.n_gpu_layers = 0;
        model_ = llama_model_load_from_file(o.model, mp);
        if (model_ == nullptr) std::exit(1);
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = static_cast<uint32_t>(o.ctx);
        cp.n_threads = o.threads;
        cp.n_threads_batch = o.threads;
        // With zero GPU layers a build with a GPU backend could still place the KV cache or single
        // operations there; these two keep the loop on the CPU.
        cp.offload_kqv = false;
        cp.op_offload = false;
        // The attention path kavio takes on the CPU: flash attention only
        // when KAVIO_FLASH_ATTENTION says "on".
        const char* fa = std::getenv("KAVIO_FLASH_ATTENTION");
        // The case is ignored, so "ON" works too; unset or any other value disables it instead of
        // leaving the library's default.
        cp.flash_attn_type = fa != nullptr && strcasecmp(fa, "on") == 0 ? LLAMA_FLASH_ATTN_TYPE_ENABLED
                                                                        : LLAMA_FLASH_ATTN_TYPE_DISABLED;
        ctx_ = llama_init_from_model(model_, cp);
        if (ctx_ == nullptr) std::exit(1);
    }
    ~PlainLoop() {
        // The context refers to the model, so it has to go first.
        llama_free(ctx_);
        llama_model_free(model_);
    }
    const llama_vocab* vocab() const { return llama_model_get_vocab(model_); }

    // The prompt is taken by value because llama_batch_get_one wants a mutable pointer; the copy
    // is made before the clock starts.
    Rates run(std::vector<llama_token> prompt, int generate) {
        // Batches from llama_batch_get_one continue at the position the context has reached.
        // Without clearing, the default runs would pile up as 8 + 512, then 640 each, and pass
        // 2048 cells in the third timed run.
        llama_memory_clear(llama_get_memory(ctx_), true);
        llama_sampler* greedy = llama_sampler_init_greedy();
        const auto t0 = std::chrono::steady_clock::now();
        const size_t batch = llama_n_batch(ctx_);
        for (size_t done = 0; done < prompt.size();) {
            // The last slice may be shorter: 512 tokens with a batch of 200 go in as 200, 200 and
            // 112.
            const auto n = static_cast<int32_t>(std::min(batch, prompt.size() - done));
            if (llama_decode(ctx_, llama_batch_get_one(prompt.data() + done, n)) != 0) std::exit(1);
            done += static_cast<size_t>(n);
        }
        // Index -1 reads the logits of the last prompt token. This first choice counts as prompt
        // time, and its token feeds the first decode step.
        llama_token token = llama_sampler_sample(greedy, ctx_, -1);
        const double prompt_s = seconds_since(t0);
        const auto t1 = std::chrono::steady_clock::now();
        int produced = 0;
        // Each pass decodes the current token, then picks the next. The last pass skips the pick,
        // so 128 steps make 127 picks here. An end-of-generation token stops early, and the rate
        // divides by the steps really made.
        while (produced < generate && !llama_vocab_is_eog(vocab(), token)) {
            if (llama_decode(ctx_, llama_batch_get_one(&token, 1)) != 0) std::exit(1);
            ++produced;
            if (produced < generate) token = llama_sampler_sample(greedy, ctx_, -1);
        }
        const double decode_s = seconds_since(t1);
        llama_sampler_free(greedy);
        return {static_cast<double>(prompt.size()) / prompt_s, produced / decode_s};
    }

private:
    llama_model* model_ = nullptr;
    llama_context* ctx_ = nullptr;
};

class KavioRun {
public:
    explicit KavioRun(const Options& o) {
        kavio_LlmCreateInput in{};
        in.model_path = o.model;
        in.plugin_id = "llama_cpp";
        in.n_ctx = o.ctx;
        in.n_threads = o.threads;
        in.n_threads_batch = o.threads;
        if (kavio_llm_create(&in, &llm_) != KAVIO_OK) {
            std::fprintf(stderr, "kavio_llm_create: %s\n", kavio_last_error_message());
            std::exit(1);
        }
    }
    ~KavioRun() { kavio_llm_destroy(llm_); }

    // Leaves the handle's state alone, so a caller wanting a cold start must reset first; the chat
    // measurement relies on this.
    kavio_LlmGenerateOutput generate(const std::vector<llama_token>& tokens, int max_tokens) {
        kavio_GenerationConfig config{};
        config.max_tokens = max_tokens;
        kavio_LlmGenerateInput in{};
        in.tokens = tokens.data();
        in.token_count = static_cast<int32_t>(tokens.size());
        in.config = &config;
        kavio_LlmGenerateOutput out{};
        if (kavio_llm_generate(llm_, &in, &out) != KAVIO_OK) std::exit(1);
        // The returned struct still carries the text pointer, so callers may read only its numeric
        // fields.
        kavio_free(out.text);
        return out;
    }

    Rates run(const std::vector<llama_token>& prompt, int generate) {
        kavio_llm_reset(llm_);
        // The parameter named generate hides the method, hence the explicit this.
        const kavio_LlmGenerateOutput out = this->generate(prompt, generate);
        return {out.prompt_tokens_per_second, out.decode_tokens_per_second};
    }

    void reset() { kavio_llm_reset(llm_); }

private:
    kavio_LLM* llm_ = nullptr;
};

void run(const Options& o);

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!kavio_bench::parse_generation_options(argc, argv, o)) {
        std::fprintf(stderr, "usage: llm_bench MODEL [--threads N] [--prompt N] [--generate N] [--runs N]\n");
        return 2;
    }
    kavio_log_level = KAVIO_LOG_ERROR;
    llama_log_set(kavio_bench::errors_only, nullptr);
    if (kavio_init() != KAVIO_OK) return 1;
    // Both engines are locals of run(), so their destructors finish before kavio_deinit().
    run(o);
    kavio_deinit();
    return 0;
}

namespace {

void run(const Options& o) {
    PlainLoop plain(o);
    KavioRun kavio(o);
    const std::vector<llama_token> prompt = synthetic_prompt(plain.vocab(), o.prompt, 1);

    plain.run(prompt, 8);  // warm both paths up
    kavio.run(prompt, 8);
    std::vector<double> plain_prompt, plain_decode, kavio_prompt, kavio_decode;
    // Alternating within each pass lets slow drift, such as the CPU heating up, fall on both sides
    // alike.
    for (int r = 0; r < o.runs; ++r) {
        const Rates p = plain.run(prompt, o.generate);
        const Rates k = kavio.run(prompt, o.generate);
        plain_prompt.push_back(p.prompt_tps);
        plain_decode.push_back(p.decode_tps);
        kavio_prompt.push_back(k.prompt_tps);
        kavio_decode.push_back(k.decode_tps);
    }

    // Chat: cold first turn with the history, then a turn that resends it.
    const std::vector<llama_token> history = synthetic_prompt(plain.vocab(), o.history, 2);
    std::vector<double> cold, warm;
    for (int r = 0; r < o.runs; ++r) {
        // Only the first turn follows a reset. The second finds the history already processed by
        // the handle, so its 1020 default tokens add just 20 new ones.
        kavio.reset();
        cold.push_back(static_cast<double>(kavio.generate(history, 1).time_to_first_token_us));
        std::vector<llama_token> second = history;
        const std::vector<llama_token> extra = synthetic_prompt(plain.vocab(), o.turn, 3 + r);
        second.insert(second.end(), extra.begin(), extra.end());
        warm.push_back(static_cast<double>(kavio.generate(second, 1).time_to_first_token_us));
    }

    const double pp = median(plain_prompt), pd = median(plain_decode);
    const double kp = median(kavio_prompt), kd = median(kavio_decode);
    std::printf("model %s, threads %d, prompt %d tokens, %d generated, %d runs (medians)\n", o.model,
                o.threads, o.prompt, o.generate, o.runs);
    std::printf("%-8s %14s %14s\n", "", "prompt tok/s", "decode tok/s");
    std::printf("%-8s %14.1f %14.1f\n", "libllama", pp, pd);
    std::printf("%-8s %14.1f %14.1f\n", "kavio", kp, kd);
    // Above 1 means kavio is faster.
    std::printf("%-8s %14.3f %14.3f\n", "ratio", kp / pp, kd / pd);
    // Times arrive in microseconds: medians of 50000 warm and 1000000 cold print as 50.0 ms,
    // 1000.0 ms and 5.0%.
    std::printf("second turn (%d history + %d new tokens): TTFT %.1f ms vs cold %.1f ms = %.1f%%\n",
                o.history, o.turn, median(warm) / 1000.0, median(cold) / 1000.0,
                100.0 * median(warm) / median(cold));
}

}  // namespace
