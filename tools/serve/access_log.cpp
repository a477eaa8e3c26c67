// The per-thread access record and its log line.
#include "access_log.hpp"

#include <chrono>
#include <cstdio>

#include "kavio/kavio.h"

namespace kavio_serve {

namespace {

// Gathers what is known of a request while a thread serves it, and turns it into one line for the
// log hook. access_begin resets the record, handlers add token counts, and access_log prints and
// clears it; after access_defer that call does nothing until access_log_stream_end. The record is
// thread-local, so it needs no lock, but the calls for one request must come from the same thread.
struct AccessRecord {
    std::chrono::steady_clock::time_point start{};
    int64_t prompt_tokens = 0;
    int64_t completion_tokens = 0;
    bool deferred = false;
};
thread_local AccessRecord t_record;

} // namespace

void access_begin() { t_record = AccessRecord{std::chrono::steady_clock::now(), 0, 0, false}; }

void access_defer() { t_record.deferred = true; }

void access_log_stream_end(const std::string& method, const std::string& path, int status) {
    // Cleared first, or access_log would return without logging.
    t_record.deferred = false;
    access_log(method, path, status);
}

void access_note_tokens(int64_t prompt_tokens, int64_t completion_tokens) {
    t_record.prompt_tokens = prompt_tokens;
    t_record.completion_tokens = completion_tokens;
}

void access_log(const std::string& method, const std::string& path, int status) {
    if (t_record.deferred) return;
    const kavio_LogFn hook = kavio_log;
    // Higher levels are quieter, so a threshold above info drops the line.
    if (hook == nullptr || kavio_log_level > KAVIO_LOG_INFO) return;
    const auto now = std::chrono::steady_clock::now();
    // A start still at its zero value means access_begin has not run since the last line, and the
    // time is given as 0.
    const double ms = t_record.start == std::chrono::steady_clock::time_point{}
                          ? 0.0
                          : std::chrono::duration<double, std::milli>(now - t_record.start).count();
    // The path only (no query), cut so that a long one cannot flood the log.
    std::string shown = path.substr(0, std::min<size_t>(path.find('?'), 256));
    char line[512];
    std::snprintf(line, sizeof line, "kavio serve: %s %s %d prompt_tokens=%lld completion_tokens=%lld time_ms=%.0f",
                  method.substr(0, 16).c_str(), shown.c_str(), status,
                  static_cast<long long>(t_record.prompt_tokens), static_cast<long long>(t_record.completion_tokens), ms);
    hook(KAVIO_LOG_INFO, line);
    t_record = AccessRecord{};
}

} // namespace kavio_serve
