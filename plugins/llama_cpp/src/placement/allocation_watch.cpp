#include "placement/allocation_watch.hpp"

#include <cstring>

namespace kavio::llama_plugin {
namespace {

// Initial-exec: a slot in the static TLS the loader reserves for libraries
// opened later, rather than dynamic TLS, which LeakSanitizer's thread scan
// trips over in a process that dlopens the plugin.
thread_local uint64_t allocation_failures __attribute__((tls_model("initial-exec"))) = 0;

// What llama.cpp and ggml write when memory runs out: ggml's buffer and graph
// allocators and llama.cpp's caches ("failed to allocate ..."), ggml's aligned
// allocator ("insufficient memory"), and llama_init_from_model's report of a
// caught std::bad_alloc.
bool reports_allocation_failure(const char* text) noexcept {
    return std::strstr(text, "failed to allocate") != nullptr ||
           std::strstr(text, "insufficient memory") != nullptr ||
           std::strstr(text, "bad_alloc") != nullptr;
}

}  // namespace

void note_llama_log_line(const char* text) noexcept {
    if (text != nullptr && reports_allocation_failure(text)) ++allocation_failures;
}

AllocationWatch::AllocationWatch() noexcept : start_(allocation_failures) {}

bool AllocationWatch::failed() const noexcept { return allocation_failures != start_; }

}  // namespace kavio::llama_plugin
