// Log lines of the runtime: "[file:line:function] message" handed to the
// process-wide hook kavio_log. Call sites go through KAVIO_LOG, which tests
// the threshold before anything is formatted. The message of every error
// line is also offered to the call frame open on the calling thread (through
// kavio_note_error_line), even when the log is silenced, so a failed call can
// explain itself in kavio_last_error_message().
#pragma once

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "build_config.hpp"
#include "kavio/kavio.h"

extern "C" {
// Offers the message of an error line (without its "[file:line:function]"
// head) to the call frame open on the calling thread; ignored when none is.
// Exported by libkavio for the plugins that log through this header; not part
// of the public interface.
KAVIO_API void kavio_note_error_line(const char* message);
}

namespace kavio::logging {

// Source path as shown in a log line: relative to the source root when the
// path lies under it, else whole.
inline const char* shown_path(const char* file) noexcept {
    const char* root = build_config::kSourceRoot;
    const char* hit = std::strstr(file, root);
    if (hit == nullptr) return file;
    const char* rest = hit + std::strlen(root);
    return *rest == '\0' ? rest : rest + 1;
}

// Hands one formatted line to the hook, and the message of an error line to
// the open call frame. Does not look at the threshold.
template <typename... Args>
void emit(kavio_LogLevel level, const char* file, int line, const char* function,
          fmt::format_string<Args...> format, Args&&... args) {
    kavio_LogFn hook = kavio_log;
    const bool error = level == KAVIO_LOG_ERROR;
    if (hook == nullptr && !error) return;
    std::string message = fmt::format(format, std::forward<Args>(args)...);
    if (error) kavio_note_error_line(message.c_str());
    if (hook == nullptr) return;
    std::string text = fmt::format("[{}:{}:{}] {}", shown_path(file), line, function, message);
    hook(level, text.c_str());
}

// Only offers an error line's message to the open call frame (the line
// itself is below the threshold).
template <typename... Args>
void note_error(fmt::format_string<Args...> format, Args&&... args) {
    const std::string message = fmt::format(format, std::forward<Args>(args)...);
    kavio_note_error_line(message.c_str());
}

// A public record pointer in a log line: its address, or "nullptr".
struct RecordPtr {
    const void* pointer;
};

template <typename T>
RecordPtr record(const T* pointer) noexcept {
    return RecordPtr{pointer};
}

inline bool enabled(kavio_LogLevel level) noexcept {
    return static_cast<int>(kavio_log_level) <= static_cast<int>(level);
}

}  // namespace kavio::logging

template <>
struct fmt::formatter<kavio::logging::RecordPtr> : fmt::formatter<fmt::string_view> {
    template <typename Context>
    auto format(const kavio::logging::RecordPtr& r, Context& ctx) const {
        if (r.pointer == nullptr) return fmt::format_to(ctx.out(), "nullptr");
        return fmt::format_to(ctx.out(), "{}", fmt::ptr(r.pointer));
    }
};

#define KAVIO_LOG(level, ...)                                                                  \
    do {                                                                                       \
        const kavio_LogLevel kavio_log_line_level_ = (level);                                  \
        if (::kavio::logging::enabled(kavio_log_line_level_))                                  \
            ::kavio::logging::emit(kavio_log_line_level_, __FILE__, __LINE__, __func__,        \
                                   __VA_ARGS__);                                               \
        else if (kavio_log_line_level_ == KAVIO_LOG_ERROR)                                     \
            ::kavio::logging::note_error(__VA_ARGS__);                                         \
    } while (0)

#define KAVIO_TRACE(...) KAVIO_LOG(KAVIO_LOG_TRACE, __VA_ARGS__)
#define KAVIO_DEBUG(...) KAVIO_LOG(KAVIO_LOG_DEBUG, __VA_ARGS__)
#define KAVIO_WARN(...) KAVIO_LOG(KAVIO_LOG_WARN, __VA_ARGS__)
#define KAVIO_ERROR(...) KAVIO_LOG(KAVIO_LOG_ERROR, __VA_ARGS__)
