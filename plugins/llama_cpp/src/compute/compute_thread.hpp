// The thread a context computes on. ggml computes with an OpenMP team of the
// thread that calls it, and every thread that ever computed keeps its team:
// a handle called from several host threads, or created on one and used on
// another, had as many teams as threads, whose threads outnumbered the cores
// and then slept at every step. A handle's computations (decode, encode,
// state save and load, the timing and warm-up runs of its create) therefore
// all run on one thread the plugin owns, whichever host thread calls, and
// that thread's team goes with the handle.
//
// The calling thread waits while its job runs and keeps everything else:
// the token callback, the progress hook, sampling and the plugin's own log
// lines stay on it. llama.cpp's and libmtmd's log lines written on the
// compute thread during a job are held and handed to the log bridge on the
// calling thread when the job ends, so that their error lines explain the
// failure of the call on the thread that made it (kavio_note_error_line
// works per calling thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <ggml.h>

namespace kavio::llama_plugin {

// A compute thread with no job for this long ends, and its OpenMP team with
// it (idle teams still count against the cores); the next job starts another.
inline constexpr std::chrono::milliseconds kComputeIdleExit{2000};

// A log line of llama.cpp or libmtmd held for the calling thread.
struct RelayedLine {
    enum ggml_log_level level;
    std::string text;
};

// Most lines and bytes one job holds; later lines are counted and dropped.
inline constexpr size_t kMaxRelayedLines = 512;
inline constexpr size_t kMaxRelayedBytes = 256 * 1024;

class ComputeThread {
public:
    ComputeThread() = default;
    // Stops the thread (its OpenMP team goes with it); no job may be running.
    ~ComputeThread();
    ComputeThread(const ComputeThread&) = delete;
    ComputeThread& operator=(const ComputeThread&) = delete;

    // Runs job() on the compute thread and returns what it returns; an
    // exception it throws is thrown here. The caller waits. The thread starts
    // at the first job (again after an idle exit, and in a forked child, where
    // the parent's thread does not exist). Jobs of one thread run one at a
    // time, in the order they come; a job run from the compute thread itself
    // runs at once. A job must not log through KAVIO_LOG (its lines would
    // not reach the caller's call): it returns what the caller logs.
    template <typename Job>
    auto run(Job&& job) -> std::invoke_result_t<Job&> {
        using Result = std::invoke_result_t<Job&>;
        if constexpr (std::is_void_v<Result>) {
            execute(job);
        } else {
            std::optional<Result> result;
            auto keep = [&] { result.emplace(job()); };
            execute(keep);
            return std::move(*result);
        }
    }

private:
    // The thread and what it shares with its callers; one per started thread.
    // A forked child leaves the parent's (whose thread, locks and condition
    // variables' waiters it does not have) alone and starts its own.
    struct Worker;

    template <typename Callable>
    void execute(Callable& callable) {
        execute_erased([](void* erased) { (*static_cast<Callable*>(erased))(); }, &callable);
    }
    void execute_erased(void (*call)(void*), void* job);

    std::mutex calls_;           // one job at a time
    Worker* worker_ = nullptr;   // owned, under calls_; null before the first job
};

// For the log bridge: holds a llama.cpp or libmtmd line written on a compute
// thread during a job and returns true; false on any other thread (the
// bridge then logs the line itself).
bool hold_for_caller(enum ggml_log_level level, const char* text);

}  // namespace kavio::llama_plugin
