// Decode and prompt speed of one model with llama.cpp's attention paths, at
// several cache depths, through raw libllama (run by hand, not a test): flash
// attention with kavio's patched CPU kernel ("flash"), the plain path
// ("plain"), and flash attention with ggml's own kernels ("upstream", chosen
// by KAVIO_FLASH_ATTN_KERNEL=upstream, see cmake/llama_cpp.cmake). Each
// repetition makes one context per setting, rotating which goes first; the
// cache is filled to each depth with batched decodes, then timed:
// single-token decode steps, and a batched prompt, each removed again before
// the next depth; and a chat's next turn, a prompt of --turn tokens (20) after
// --turn-depth (1,000) cached positions. Prints the median of the
// repetitions, and the chat workload: the decode time summed over the depths
// up to 2,048.
//
// With --mmproj the model is a vision model's language model and the bench
// times an image prompt instead (attention_image_prompt.hpp): the image
// encoding, the prompt's evaluation and decode steps after it, with flash
// attention on and off in both the projector and the context.
//
//   attention_bench MODEL [--threads N] [--runs N] [--decode N] [--prompt N]
//                         [--depths 0,512,2048,4096] [--turn N] [--turn-depth N]
//   attention_bench MODEL --mmproj PROJECTOR [--image FILE] [--threads N]
//                         [--runs N] [--decode N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <llama.h>

#include "attention_image_prompt.hpp"
#include "bench_support.hpp"

namespace {

using kavio_bench::median;
using kavio_bench::seconds_since;

struct Options {
    const char* model = nullptr;
    int threads = 2;
    int runs = 3;
    int decode = 32;
    int prompt = 256;
    std::vector<int> depths = {0, 512, 2048, 4096};
    int turn = 20;          // a next turn's prompt tokens
    int turn_depth = 1000;  // cached before it
    const char* mmproj = nullptr;  // set: time an image prompt instead
    const char* image = nullptr;
};

constexpr int kBatch = 512;
constexpr int kChatDepth = 2048;  // the deepest cache the chat workload sums

struct Timing {
    double decode_s = 0;  // the decode steps at one depth
    double prompt_s = 0;  // the batched prompt at one depth
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--threads" && has_value) {
            o.threads = std::atoi(argv[++i]);
        } else if (arg == "--runs" && has_value) {
            o.runs = std::atoi(argv[++i]);
        } else if (arg == "--decode" && has_value) {
            o.decode = std::atoi(argv[++i]);
        } else if (arg == "--prompt" && has_value) {
            o.prompt = std::atoi(argv[++i]);
        } else if (arg == "--depths" && has_value) {
            o.depths.clear();
            for (char* part = std::strtok(argv[++i], ","); part != nullptr; part = std::strtok(nullptr, ",")) {
                o.depths.push_back(std::atoi(part));
            }
        } else if (arg == "--turn" && has_value) {
            o.turn = std::atoi(argv[++i]);
        } else if (arg == "--turn-depth" && has_value) {
            o.turn_depth = std::atoi(argv[++i]);
        } else if (arg == "--mmproj" && has_value) {
            o.mmproj = argv[++i];
        } else if (arg == "--image" && has_value) {
            o.image = argv[++i];
        } else if (o.model == nullptr && arg.rfind("--", 0) != 0) {
            o.model = argv[i];
        } else {
            return false;
        }
    }
    std::sort(o.depths.begin(), o.depths.end());
    return o.model != nullptr && (o.image == nullptr || o.mmproj != nullptr) && o.threads > 0 && o.runs > 0 && o.decode > 0 && o.prompt > 0 &&
           o.turn > 0 && o.turn_depth >= 0 && !o.depths.empty() && o.depths.front() >= 0;
}

// Decodes tokens at positions from..from+count-1 of sequence 0 in batches of
// at most kBatch; only the last token asks for logits.
bool decode_span(llama_context* ctx, const std::vector<llama_token>& tokens, int from, int count) {
    llama_batch batch = llama_batch_init(kBatch, 0, 1);
    bool ok = true;
    for (int done = 0; ok && done < count;) {
        const int n = std::min(kBatch, count - done);
        batch.n_tokens = n;
        for (int j = 0; j < n; ++j) {
            batch.token[j] = tokens[static_cast<size_t>(from + done + j) % tokens.size()];
            batch.pos[j] = from + done + j;
            batch.n_seq_id[j] = 1;
            batch.seq_id[j][0] = 0;
            batch.logits[j] = done + j == count - 1;
        }
        ok = llama_decode(ctx, batch) == 0;
        done += n;
    }
    llama_batch_free(batch);
    return ok;
}

// The attention settings compared.
struct Setting {
    const char* name;
    llama_flash_attn_type type;
    bool upstream_kernel;  // KAVIO_FLASH_ATTN_KERNEL=upstream while it runs
};
constexpr Setting kSettings[] = {
    {"flash", LLAMA_FLASH_ATTN_TYPE_ENABLED, false},
    {"plain", LLAMA_FLASH_ATTN_TYPE_DISABLED, false},
    {"upstream", LLAMA_FLASH_ATTN_TYPE_ENABLED, true},
};
constexpr int kNumSettings = sizeof(kSettings) / sizeof(kSettings[0]);

// One repetition with one setting: a timing per depth and the next turn's
// seconds; empty timings on failure.
std::vector<Timing> run_once(llama_model* model, const Options& o, const Setting& setting,
                             const std::vector<llama_token>& tokens, double& turn_s) {
    if (setting.upstream_kernel) {
        setenv("KAVIO_FLASH_ATTN_KERNEL", "upstream", 1);
    } else {
        unsetenv("KAVIO_FLASH_ATTN_KERNEL");
    }
    llama_context_params params = llama_context_default_params();
    params.n_ctx = static_cast<uint32_t>(std::max(o.depths.back() + std::max(o.decode, o.prompt), o.turn_depth + o.turn) + 16);
    params.n_batch = kBatch;
    params.n_ubatch = kBatch;
    params.n_threads = o.threads;
    params.n_threads_batch = o.threads;
    params.flash_attn_type = setting.type;
    params.no_perf = true;
    llama_context* ctx = llama_init_from_model(model, params);
    std::vector<Timing> timings;
    if (ctx == nullptr) {
        unsetenv("KAVIO_FLASH_ATTN_KERNEL");
        return timings;
    }
    llama_memory_t memory = llama_get_memory(ctx);
    // Warm-up: the first graphs of a context are planned and allocated once.
    bool ok = decode_span(ctx, tokens, 0, std::min(o.prompt, kBatch));
    llama_memory_clear(memory, true);
    ok = ok && decode_span(ctx, tokens, 0, 1);
    llama_memory_clear(memory, true);
    int filled = 0;
    for (size_t d = 0; ok && d < o.depths.size(); ++d) {
        const int depth = o.depths[d];
        if (!decode_span(ctx, tokens, filled, depth - filled)) break;
        filled = depth;
        Timing t;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; ok && i < o.decode; ++i) ok = decode_span(ctx, tokens, depth + i, 1);
        t.decode_s = seconds_since(t0);
        llama_memory_seq_rm(memory, 0, depth, -1);
        t0 = std::chrono::steady_clock::now();
        ok = ok && decode_span(ctx, tokens, depth, o.prompt);
        t.prompt_s = seconds_since(t0);
        llama_memory_seq_rm(memory, 0, depth, -1);
        if (ok) timings.push_back(t);
    }
    // The next turn: its history cached, then its prompt in one batch.
    llama_memory_clear(memory, true);
    ok = ok && decode_span(ctx, tokens, 0, o.turn_depth);
    const auto t0 = std::chrono::steady_clock::now();
    ok = ok && decode_span(ctx, tokens, o.turn_depth, o.turn);
    turn_s = seconds_since(t0);
    llama_free(ctx);
    unsetenv("KAVIO_FLASH_ATTN_KERNEL");
    if (!ok || timings.size() != o.depths.size()) timings.clear();
    return timings;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: attention_bench MODEL [--threads N] [--runs N] [--decode N] [--prompt N]\n"
                     "                       [--depths 0,512,2048,4096] [--turn N] [--turn-depth N]\n"
                     "       attention_bench MODEL --mmproj PROJECTOR [--image FILE] [--threads N]\n"
                     "                       [--runs N] [--decode N]\n");
        return 2;
    }
    llama_log_set(kavio_bench::errors_only, nullptr);
    llama_backend_init();
    llama_model_params model_params = llama_model_default_params();
    model_params.n_gpu_layers = 0;
    llama_model* model = llama_model_load_from_file(o.model, model_params);
    if (model == nullptr) {
        std::fprintf(stderr, "cannot load %s\n", o.model);
        return 1;
    }
    if (o.mmproj != nullptr) {
        const kavio_bench::ImagePromptOptions image{o.mmproj, o.image, o.threads, o.runs, o.decode};
        const bool ok = kavio_bench::run_image_prompt(model, image);
        llama_model_free(model);
        llama_backend_free();
        return ok ? 0 : 1;
    }
    const int32_t n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
    std::mt19937 rng(7);
    std::vector<llama_token> tokens(8192);
    for (llama_token& t : tokens) t = static_cast<llama_token>(rng() % static_cast<uint32_t>(n_vocab));

    // [setting][depth] -> one value per repetition.
    std::vector<std::vector<std::vector<double>>> decode_s(kNumSettings), prompt_s(kNumSettings);
    std::vector<std::vector<double>> chat_s(kNumSettings), turn_s(kNumSettings);
    for (int s = 0; s < kNumSettings; ++s) {
        decode_s[s].resize(o.depths.size());
        prompt_s[s].resize(o.depths.size());
    }
    for (int run = 0; run < o.runs; ++run) {
        for (int k = 0; k < kNumSettings; ++k) {
            const int s = (run + k) % kNumSettings;  // rotate which setting goes first
            double turn = 0;
            const std::vector<Timing> timings = run_once(model, o, kSettings[s], tokens, turn);
            if (timings.empty()) {
                std::fprintf(stderr, "run %d with %s attention failed\n", run, kSettings[s].name);
                llama_model_free(model);
                return 1;
            }
            double chat = 0;
            for (size_t d = 0; d < timings.size(); ++d) {
                decode_s[s][d].push_back(timings[d].decode_s);
                prompt_s[s][d].push_back(timings[d].prompt_s);
                if (o.depths[d] <= kChatDepth) chat += timings[d].decode_s;
            }
            chat_s[s].push_back(chat);
            turn_s[s].push_back(turn);
        }
    }

    char description[128] = {};
    llama_model_desc(model, description, sizeof(description));
    std::printf("%s (%s), %d threads, median of %d runs, tokens/s\n", o.model, description, o.threads, o.runs);
    std::printf("%8s |", "depth");
    for (const char* what : {"decode", "prompt"}) {
        for (const Setting& setting : kSettings) std::printf(" %6s %-8s", what, setting.name);
        std::printf(" |");
    }
    std::printf("\n");
    for (size_t d = 0; d < o.depths.size(); ++d) {
        std::printf("%8d |", o.depths[d]);
        for (int s = 0; s < kNumSettings; ++s) std::printf(" %15.1f", o.decode / median(decode_s[s][d]));
        std::printf(" |");
        for (int s = 0; s < kNumSettings; ++s) std::printf(" %15.1f", o.prompt / median(prompt_s[s][d]));
        std::printf(" |\n");
    }
    std::printf("next turn (%d tokens after %d cached), tokens/s:", o.turn, o.turn_depth);
    for (int s = 0; s < kNumSettings; ++s) std::printf(" %s %.1f", kSettings[s].name, o.turn / median(turn_s[s]));
    std::printf("\nchat workload (decode of %d tokens summed over depths <= %d), s:", o.decode, kChatDepth);
    for (int s = 0; s < kNumSettings; ++s) std::printf(" %s %.3f", kSettings[s].name, median(chat_s[s]));
    std::printf("\n");
    llama_model_free(model);
    llama_backend_free();
    return 0;
}
