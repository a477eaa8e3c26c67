// The cost of ggml's RPC protocol on one machine: prompt and decode tokens/s
// through kavio with every layer on the local CPU, against the same model
// with its layers split by llama.cpp over two kavio-rpc-server processes on
// 127.0.0.1 (each computing on this machine's CPU with the same thread
// count). Both sides do the same arithmetic, so the difference is the
// protocol: tensors copied over loopback TCP and one round trip per graph
// split. Greedy generation from a synthetic prompt, runs alternating, medians.
//
//   rpc_bench MODEL [--threads N] [--prompt N] [--generate N] [--runs N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "kavio/kavio.h"
#include "support/rpc_server_process.hpp"

namespace {

struct Options {
    const char* model = nullptr;
    int threads = 2;
    int prompt = 256;
    int generate = 64;
    int runs = 3;
    int ctx = 1024;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Rates {
    std::vector<double> prompt, decode;
};

class Handle {
public:
    // device "" with n_gpu_layers -1: llama.cpp spreads the layers over every
    // registered non-CPU device, here the two servers.
    Handle(const Options& o, int32_t n_gpu_layers) {
        kavio_LlmCreateInput in{};
        in.model_path = o.model;
        in.plugin_id = "llama_cpp";
        in.n_ctx = o.ctx;
        in.n_threads = o.threads;
        in.n_threads_batch = o.threads;
        in.n_gpu_layers = n_gpu_layers;
        if (kavio_llm_create(&in, &llm_) != KAVIO_OK) {
            std::fprintf(stderr, "kavio_llm_create: %s\n", kavio_last_error_message());
            std::exit(1);
        }
    }
    ~Handle() { kavio_llm_destroy(llm_); }

    void run(const std::vector<int32_t>& prompt, int generate, Rates* rates) {
        kavio_llm_reset(llm_);
        kavio_GenerationConfig config{};
        config.max_tokens = generate;
        kavio_LlmGenerateInput in{};
        in.tokens = prompt.data();
        in.token_count = static_cast<int32_t>(prompt.size());
        in.config = &config;
        kavio_LlmGenerateOutput out{};
        if (kavio_llm_generate(llm_, &in, &out) != KAVIO_OK) {
            std::fprintf(stderr, "kavio_llm_generate: %s\n", kavio_last_error_message());
            std::exit(1);
        }
        kavio_free(out.text);
        if (rates != nullptr) {
            rates->prompt.push_back(out.prompt_tokens_per_second);
            rates->decode.push_back(out.decode_tokens_per_second);
        }
    }

private:
    kavio_LLM* llm_ = nullptr;
};

// Token ids from a fixed seed, away from the first ids (control tokens).
std::vector<int32_t> synthetic_prompt(int count) {
    std::mt19937 rng(1);
    std::uniform_int_distribution<int32_t> pick(300, 20000);
    std::vector<int32_t> tokens(static_cast<size_t>(count));
    for (int32_t& t : tokens) t = pick(rng);
    return tokens;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!kavio_bench::parse_generation_options(argc, argv, o)) {
        std::fprintf(stderr, "usage: rpc_bench MODEL [--threads N] [--prompt N] [--generate N] [--runs N]\n");
        return 2;
    }
    kavio_test::RpcServerProcess first(o.threads);
    kavio_test::RpcServerProcess second(o.threads);
    if (!first.started() || !second.started()) {
        std::fprintf(stderr, "rpc_bench: cannot start %s\n", KAVIO_RPC_SERVER_FILE);
        return 1;
    }
    const std::string servers = first.endpoint() + "," + second.endpoint();
    ::setenv("KAVIO_RPC_SERVERS", servers.c_str(), 1);
    kavio_log_level = KAVIO_LOG_ERROR;
    if (kavio_init() != KAVIO_OK) return 1;
    {
        Handle cpu(o, 0);
        Handle split(o, -1);
        const std::vector<int32_t> prompt = synthetic_prompt(o.prompt);
        cpu.run(prompt, 8, nullptr);  // warm both up
        split.run(prompt, 8, nullptr);
        Rates local, remote;
        for (int r = 0; r < o.runs; ++r) {
            cpu.run(prompt, o.generate, &local);
            split.run(prompt, o.generate, &remote);
        }
        std::printf("model %s, threads %d (each server too), prompt %d tokens, %d generated, %d runs (medians)\n",
                    o.model, o.threads, o.prompt, o.generate, o.runs);
        std::printf("%-22s %14s %14s\n", "", "prompt tok/s", "decode tok/s");
        std::printf("%-22s %14.1f %14.1f\n", "CPU only", median(local.prompt), median(local.decode));
        std::printf("%-22s %14.1f %14.1f\n", "split over 2 servers", median(remote.prompt), median(remote.decode));
        std::printf("%-22s %14.3f %14.3f\n", "ratio", median(remote.prompt) / median(local.prompt),
                    median(remote.decode) / median(local.decode));
    }
    kavio_deinit();
    return 0;
}
