// Aggregate decode speed of N host threads generating at once on the N
// sequences of one context (their tokens decoded together), against N
// separate handles of the same model generating at once, and against one
// handle generating N times in a row (run by hand, not a test). Alternating
// runs, medians.
//
//   sequence_bench MODEL [--threads N] [--prompt N] [--generate N] [--runs N]
//                  [--clients "1 2 4 8"]
#include <kavio/kavio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"

namespace {

using kavio_bench::median;
using kavio_bench::seconds_since;

struct Options {
    const char* model = nullptr;
    int threads = 2;
    int prompt = 32;
    int generate = 64;
    int runs = 3;
    std::vector<int> clients{1, 2, 4, 8};
};

constexpr int kCtxPerSequence = 1024;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, kavio_last_error_message());
    std::exit(1);
}

kavio_LLM* create(const Options& o, int n_seq) {
    kavio_LlmCreateInput in{};
    in.model_path = o.model;
    in.plugin_id = "llama_cpp";
    in.n_ctx = kCtxPerSequence * n_seq;
    in.n_seq_max = n_seq;
    in.n_threads = o.threads;
    in.n_threads_batch = o.threads;
    kavio_LLM* llm = nullptr;
    if (kavio_llm_create(&in, &llm) != KAVIO_OK) fail("kavio_llm_create");
    return llm;
}

// One greedy generation of o.generate tokens from an empty sequence; the
// tokens it wrote.
int64_t generate(kavio_LLM* llm, const std::string& prompt, const Options& o) {
    if (kavio_llm_reset(llm) != KAVIO_OK) fail("kavio_llm_reset");
    kavio_GenerationConfig config{};
    config.max_tokens = o.generate;
    kavio_LlmGenerateInput in{};
    in.prompt = prompt.c_str();
    in.config = &config;
    kavio_LlmGenerateOutput out{};
    if (kavio_llm_generate(llm, &in, &out) != KAVIO_OK) fail("kavio_llm_generate");
    kavio_free(out.text);
    return out.generated_tokens;
}

// A handle's compute thread ends after 2 s idle, and with it its OpenMP team;
// while more teams live than the machine has cores, every team's threads
// sleep at each barrier. Each measure starts after the threads of the others
// have ended, so that it runs with its own teams alone.
void let_idle_threads_end() { std::this_thread::sleep_for(std::chrono::milliseconds(2500)); }

// Tokens per second of every handle generating once, each on its own host
// thread, all at once.
double at_once(const std::vector<kavio_LLM*>& handles, const std::string& prompt, const Options& o) {
    std::vector<int64_t> tokens(handles.size());
    std::vector<std::thread> threads;
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < handles.size(); ++i) {
        threads.emplace_back([&, i] { tokens[i] = generate(handles[i], prompt, o); });
    }
    for (std::thread& t : threads) t.join();
    const double seconds = seconds_since(t0);
    int64_t total = 0;
    for (int64_t n : tokens) total += n;
    return static_cast<double>(total) / seconds;
}

// Tokens per second of one handle generating n times in a row.
double in_a_row(kavio_LLM* handle, int n, const std::string& prompt, const Options& o) {
    int64_t total = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) total += generate(handle, prompt, o);
    return static_cast<double>(total) / seconds_since(t0);
}

bool parse(int argc, char** argv, Options& o) {
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--clients") && i + 1 < argc) {
            o.clients.clear();
            std::istringstream list(argv[++i]);
            for (int n = 0; list >> n;) {
                if (n < 1 || n > 256) return false;
                o.clients.push_back(n);
            }
        } else {
            rest.push_back(argv[i]);
        }
    }
    return kavio_bench::parse_generation_options(static_cast<int>(rest.size()), rest.data(), o) &&
           !o.clients.empty() && o.runs > 0 && o.generate > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: sequence_bench MODEL [--threads N] [--prompt N] [--generate N] [--runs N] "
                     "[--clients \"1 2 4 8\"]\n");
        return 2;
    }
    kavio_log_level = KAVIO_LOG_ERROR;
    if (kavio_init() != KAVIO_OK) return 1;
    std::string prompt;
    for (int i = 0; i < o.prompt; ++i) prompt += " word";

    std::printf("aggregate decode tokens/s, %d generated per handle, median of %d runs (%d threads)\n", o.generate,
                o.runs, o.threads);
    std::printf("| handles | sequences of one context | separate handles | one handle in a row | "
                "sequences / separate | sequences / in a row |\n|---|---|---|---|---|---|\n");
    for (const int n : o.clients) {
        // The sequences of one context, n separate handles (one loaded model)
        // and one handle, each warmed up once.
        std::vector<kavio_LLM*> sequences{create(o, n)};
        for (int i = 1; i < n; ++i) {
            kavio_LLM* sequence = nullptr;
            if (kavio_llm_create_sequence(sequences[0], &sequence) != KAVIO_OK) fail("kavio_llm_create_sequence");
            sequences.push_back(sequence);
        }
        std::vector<kavio_LLM*> separate;
        for (int i = 0; i < n; ++i) separate.push_back(create(o, 1));
        for (kavio_LLM* h : sequences) generate(h, prompt, o);
        for (kavio_LLM* h : separate) generate(h, prompt, o);

        std::vector<double> shared, apart, row;
        for (int r = 0; r < o.runs; ++r) {
            let_idle_threads_end();
            shared.push_back(at_once(sequences, prompt, o));
            let_idle_threads_end();
            apart.push_back(at_once(separate, prompt, o));
            let_idle_threads_end();
            row.push_back(in_a_row(separate[0], n, prompt, o));
        }
        std::printf("| %d | %.1f | %.1f | %.1f | %.2f | %.2f |\n", n, median(shared), median(apart), median(row),
                    median(shared) / median(apart), median(shared) / median(row));
        std::fflush(stdout);
        for (kavio_LLM* h : separate) kavio_llm_destroy(h);
        for (kavio_LLM* h : sequences) kavio_llm_destroy(h);
    }
    kavio_deinit();
    return 0;
}
