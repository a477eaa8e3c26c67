// The bound on the thread counts of a create record (n_threads,
// n_threads_batch), checked before anything is loaded.
#pragma once

#include <cstdint>

#include <ggml.h>

namespace kavio::llama_plugin {

// Most threads a create may ask for: ggml's own limit, to which its CPU
// backend sizes its per-thread tables (GGML_MAX_N_THREADS). Above it one
// generation fails and the next crashes, and OpenMP ends the process when it
// cannot start the threads.
inline constexpr int32_t kMaxThreads = GGML_MAX_N_THREADS;

// KAVIO_OK when both counts are at most kMaxThreads (0 = llama.cpp's default),
// else KAVIO_ERROR_INVALID_ARGUMENT with a log line naming the limit. A count
// above the machine's hardware threads is taken with a warning: it works, the
// threads only share cores. who prefixes the log lines ("llama_cpp").
int32_t check_thread_counts(int32_t n_threads, int32_t n_threads_batch, const char* who);

}  // namespace kavio::llama_plugin
