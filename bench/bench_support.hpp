// What the benchmarks share: wall-clock timing, the median of repetitions and
// a llama.cpp log callback that keeps errors only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <ggml.h>

namespace kavio_bench {

// Seconds on the steady clock since t0.
inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The middle value (the mean of the middle two for an even count); 0 for none.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

// A llama.cpp / ggml / libmtmd log callback: errors go to stderr, the rest
// is dropped, so progress lines do not mix with the figures.
inline void errors_only(ggml_log_level level, const char* text, void*) {
    if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

// The options of the generation benchmarks, MODEL [--threads N] [--prompt N]
// [--generate N] [--runs N], into o's fields of those names; false when no
// model is named.
template <typename Options>
bool parse_generation_options(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (!std::strcmp(argv[i], "--threads")) o.threads = next();
        else if (!std::strcmp(argv[i], "--prompt")) o.prompt = next();
        else if (!std::strcmp(argv[i], "--generate")) o.generate = next();
        else if (!std::strcmp(argv[i], "--runs")) o.runs = next();
        else o.model = argv[i];
    }
    return o.model != nullptr;
}

}  // namespace kavio_bench
