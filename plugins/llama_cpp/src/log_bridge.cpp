#include <string>

#include "allocation_watch.hpp"
#include "logging.hpp"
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

}  // namespace

void llama_log_bridge(enum ggml_log_level level, const char* text, void* /*user_data*/) {
    if (text == nullptr) return;
    note_llama_log_line(text);
    try {
        std::string line(text);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.empty()) return;
        KAVIO_LOG(runtime_level(level), "llama.cpp: {}", line);
    } catch (...) {
        // A log line is never worth an exception inside llama.cpp.
    }
}

}  // namespace kavio::llama_plugin
