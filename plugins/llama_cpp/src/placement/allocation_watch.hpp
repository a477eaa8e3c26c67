// Telling a failed memory allocation apart from the other reasons llama.cpp
// gives no context: llama_init_from_model answers NULL for all of them, but
// llama.cpp and ggml log every failed buffer allocation (and a caught
// std::bad_alloc) on the thread that asked, and the plugin's log bridge sees
// those lines.
#pragma once

#include <cstdint>

namespace kavio::llama_plugin {

// Looks at one line of llama.cpp's or ggml's log; the log bridge hands every
// line here before anything else.
void note_llama_log_line(const char* text) noexcept;

// Counts the allocation failures the calling thread's llama.cpp calls report
// from its construction on.
class AllocationWatch {
public:
    AllocationWatch() noexcept;
    // Whether a failed allocation was logged on this thread since construction.
    bool failed() const noexcept;

private:
    uint64_t start_;
};

}  // namespace kavio::llama_plugin
