#include <string>

#include "compute/compute_thread.hpp"
#include "kavio/logging.hpp"
#include "placement/allocation_watch.hpp"
#include "plugin.hpp"

namespace kavio::llama_plugin {
namespace {

kavio_LogLevel runtime_level(enum ggml_log_level level) noexcept {
    switch (level) {
        case GGML_LOG_LEVEL_INFO:
            return KAVIO_LOG_DEBUG;
        case GGML_LOG_LEVEL_WARN:
            return KAVIO_LOG_WARN;
        case GGML_LOG_LEVEL_ERROR:
            return KAVIO_LOG_ERROR;
        default:  // debug, none, continuation and anything unknown
            return KAVIO_LOG_TRACE;
    }
}

// The lines llama.cpp writes when a decode stops on its abort callback (a
// cancel; ggml's status 1 is GGML_STATUS_ABORTED) or drops the cells of a
// micro-batch it did not finish: the plugin reports the outcome itself, so
// these are detail, not errors.
bool tells_of_a_stopped_decode(const std::string& line) noexcept {
    return line.find("compute status: 1") != std::string::npos ||
           line.find("graph_compute_async failed with error 1") != std::string::npos ||
           line.find("failed to decode, ret = 2") != std::string::npos ||
           line.find("removing memory module entries for seq_id") != std::string::npos;
}

}  // namespace

void llama_log_bridge(enum ggml_log_level level, const char* text, void* /*user_data*/) {
    if (text == nullptr) return;
    // On a compute thread the line waits for the calling thread, which hands
    // it back here when the computation ends.
    if (hold_for_caller(level, text)) return;
    note_llama_log_line(text);
    try {
        std::string line(text);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.empty()) return;
        const kavio_LogLevel mapped = tells_of_a_stopped_decode(line) ? KAVIO_LOG_DEBUG : runtime_level(level);
        KAVIO_LOG(mapped, "llama.cpp: {}", line);
    } catch (...) {
        // A log line is never worth an exception inside llama.cpp.
    }
}

}  // namespace kavio::llama_plugin
