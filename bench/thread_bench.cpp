// Decode speed of a handle used from a host thread other than the one that
// created it, against the same handle created and used on one thread: the
// plugin computes on a thread of its own either way, so the two should match
// (run by hand, not a test). Alternating runs, medians.
//
//   thread_bench MODEL [--threads N] [--prompt N] [--generate N] [--runs N]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "kavio/kavio.h"

namespace {

using kavio_bench::median;

struct Options {
    const char* model = nullptr;
    int threads = 2;
    int prompt = 64;
    int generate = 128;
    int runs = 5;
};

kavio_LLM* create(const Options& o) {
    kavio_LlmCreateInput in{};
    in.model_path = o.model;
    in.plugin_id = "llama_cpp";
    in.n_ctx = 2048;
    in.n_threads = o.threads;
    in.n_threads_batch = o.threads;
    kavio_LLM* llm = nullptr;
    if (kavio_llm_create(&in, &llm) != KAVIO_OK) {
        std::fprintf(stderr, "kavio_llm_create: %s\n", kavio_last_error_message());
        std::exit(1);
    }
    return llm;
}

// One generation from an empty cache; its decode tokens per second.
double decode_rate(kavio_LLM* llm, const std::string& prompt, int generate) {
    kavio_llm_reset(llm);
    kavio_GenerationConfig config{};
    config.max_tokens = generate;
    kavio_LlmGenerateInput in{};
    in.prompt = prompt.c_str();
    in.config = &config;
    kavio_LlmGenerateOutput out{};
    if (kavio_llm_generate(llm, &in, &out) != KAVIO_OK) {
        std::fprintf(stderr, "kavio_llm_generate: %s\n", kavio_last_error_message());
        std::exit(1);
    }
    kavio_free(out.text);
    return out.decode_tokens_per_second;
}

// Runs body on a new thread and waits for it.
template <typename Body>
void on_new_thread(Body body) {
    std::thread thread(body);
    thread.join();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!kavio_bench::parse_generation_options(argc, argv, o)) {
        std::fprintf(stderr, "usage: thread_bench MODEL [--threads N] [--prompt N] [--generate N] [--runs N]\n");
        return 2;
    }
    kavio_log_level = KAVIO_LOG_ERROR;
    if (kavio_init() != KAVIO_OK) return 1;
    std::string prompt;
    for (int i = 0; i < o.prompt; ++i) prompt += " word";

    // Created here and generating here, against created on a thread that
    // ends and generating here (and on one more thread each run).
    kavio_LLM* home = create(o);
    kavio_LLM* away = nullptr;
    on_new_thread([&] { away = create(o); });
    decode_rate(home, prompt, 8);  // warm both up
    decode_rate(away, prompt, 8);
    std::vector<double> same, other, hopping;
    for (int r = 0; r < o.runs; ++r) {
        same.push_back(decode_rate(home, prompt, o.generate));
        other.push_back(decode_rate(away, prompt, o.generate));
        on_new_thread([&] { hopping.push_back(decode_rate(away, prompt, o.generate)); });
    }
    std::printf("decode tokens/s, median of %d runs (%d threads)\n", o.runs, o.threads);
    std::printf("  created and used on one thread      %8.1f\n", median(same));
    std::printf("  created on another thread           %8.1f  (%.2fx)\n", median(other),
                median(other) / median(same));
    std::printf("  each run on a new host thread       %8.1f  (%.2fx)\n", median(hopping),
                median(hopping) / median(same));
    kavio_llm_destroy(away);
    kavio_llm_destroy(home);
    kavio_deinit();
    return 0;
}
