// Log lines for the runtime and for plugins written in C++: KAVIO_LOG(level,
// fmt-format, args...) makes "[file:line:function] message" and hands it to
// the host through kavio_log_line (plugin.h). The threshold is tested before
// anything is formatted. The message of every error line is also offered as
// the failure's reason through kavio_note_error_line, even when the log is
// silenced, so a failed call explains itself in kavio_last_error_message().
//
// Needs fmt 9 or later. Define KAVIO_SOURCE_ROOT (a string) when compiling to
// show source paths relative to that directory.
#pragma once

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "kavio/kavio.h"
#include "kavio/plugin.h"

namespace kavio::logging {

// Source path as shown in a log line: relative to KAVIO_SOURCE_ROOT when the
// path lies under it; a path the compiler was given relative to the build
// directory ("../src/x.cpp", as compiler caches rewrite them) without its
// leading "./" and "../"; else whole.
inline const char* shown_path(const char* file) noexcept {
#ifdef KAVIO_SOURCE_ROOT
    const char* root = KAVIO_SOURCE_ROOT;
#else
    const char* root = "";
#endif
    if (*root != '\0') {
        if (const char* hit = std::strstr(file, root)) {
            const char* rest = hit + std::strlen(root);
            return *rest == '\0' ? rest : rest + 1;
        }
    }
    const char* rest = file;
    while (rest[0] == '.' && (rest[1] == '/' || (rest[1] == '.' && rest[2] == '/')))
        rest += rest[1] == '/' ? 2 : 3;
    return rest;
}

// Hands one formatted line to the host, and the message of an error line to
// the call running on this thread as its failure's reason. Does not look at
// the threshold.
template <typename... Args>
void emit(kavio_LogLevel level, const char* file, int line, const char* function,
          fmt::format_string<Args...> format, Args&&... args) {
    const bool error = level == KAVIO_LOG_ERROR;
    if (kavio_log == nullptr && !error) return;
    std::string message = fmt::format(format, std::forward<Args>(args)...);
    if (error) kavio_note_error_line(message.c_str());
    if (kavio_log == nullptr) return;
    std::string text = fmt::format("[{}:{}:{}] {}", shown_path(file), line, function, message);
    kavio_log_line(level, text.c_str());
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

// A line that shows function (a C string) as its function: for a line made
// inside a lambda on behalf of the function that runs it.
#define KAVIO_LOG_AS(function, level, ...)                                                     \
    do {                                                                                       \
        const kavio_LogLevel kavio_log_line_level_ = (level);                                  \
        if (::kavio::logging::enabled(kavio_log_line_level_))                                  \
            ::kavio::logging::emit(kavio_log_line_level_, __FILE__, __LINE__, (function),      \
                                   __VA_ARGS__);                                               \
        else if (kavio_log_line_level_ == KAVIO_LOG_ERROR)                                     \
            ::kavio::logging::note_error(__VA_ARGS__);                                         \
    } while (0)

#define KAVIO_LOG(level, ...) KAVIO_LOG_AS(__func__, level, __VA_ARGS__)

#define KAVIO_TRACE(...) KAVIO_LOG(KAVIO_LOG_TRACE, __VA_ARGS__)
#define KAVIO_DEBUG(...) KAVIO_LOG(KAVIO_LOG_DEBUG, __VA_ARGS__)
#define KAVIO_WARN(...) KAVIO_LOG(KAVIO_LOG_WARN, __VA_ARGS__)
#define KAVIO_ERROR(...) KAVIO_LOG(KAVIO_LOG_ERROR, __VA_ARGS__)
