// Stopping a running call from another thread, and reporting a long
// operation's progress to the host's hook: what the text, multimodal and
// embedding backends share.
#pragma once

#include <atomic>
#include <cstdint>

#include "kavio/plugin.h"

namespace kavio::llama_plugin {

// One backend's cancel state. Its calls run one at a time (under the
// backend's lock) and each takes a ticket that is never reused; cancel()
// marks the ticket of the call running at that instant, so a cancel that
// comes between calls marks no ticket, or a finished one, and never stops a
// later call. cancel() and cancelled() are lock-free and never block.
class CancelGate {
public:
    // Marks a call as running on the gate for its lifetime (the backend's
    // lock must be held).
    class Call {
    public:
        explicit Call(CancelGate& gate) noexcept : gate_(gate) {
            gate_.running_.store(++gate_.last_ticket_, std::memory_order_release);
        }
        ~Call() { gate_.running_.store(0, std::memory_order_release); }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        CancelGate& gate_;
    };

    // Stops the running call, if any; from any thread.
    void cancel() noexcept {
        const uint64_t ticket = running_.load(std::memory_order_acquire);
        if (ticket != 0) requested_.store(ticket, std::memory_order_release);
    }

    // Whether the running call was cancelled (one relaxed load each).
    bool cancelled() const noexcept {
        const uint64_t ticket = running_.load(std::memory_order_relaxed);
        return ticket != 0 && requested_.load(std::memory_order_relaxed) == ticket;
    }

    // llama.cpp's abort callback (llama_set_abort_callback); data is the gate.
    static bool abort_callback(void* data) noexcept {
        return static_cast<const CancelGate*>(data)->cancelled();
    }

private:
    std::atomic<uint64_t> running_{0};    // the running call's ticket; 0 = none
    std::atomic<uint64_t> requested_{0};  // the ticket last cancelled
    uint64_t last_ticket_ = 0;            // under the backend's lock
};

// Where a backend reports progress: the host's source of the hook and the
// handle to report (NULL during create). Empty = report nothing.
struct ProgressTarget {
    kavio_ProgressSource source = nullptr;
    const void* handle = nullptr;
};

// Least time between two reports of one operation.
inline constexpr int64_t kProgressIntervalUs = 250000;

// One operation's reports. The hook is read once, when the report is made;
// with no hook every call below is a test of a null pointer.
class ProgressReport {
public:
    ProgressReport(const ProgressTarget& target, int32_t kind, int64_t total) noexcept;

    bool active() const noexcept { return hook_ != nullptr; }
    // Whether the hook has returned false.
    bool refused() const noexcept { return refused_; }

    // Reports done (kept within [last reported, total]): the first done
    // above 0 at once, then when the interval has passed since the last
    // report, and the total once. Returns false when the hook asks to cancel
    // (then and after).
    bool update(int64_t done) noexcept;

    // Reports the total (update(total)).
    bool complete() noexcept { return update(total_); }

    // llama_model_params.progress_callback; user_data is the report, the
    // fraction becomes thousandths of a total of 1000.
    static bool load_callback(float fraction, void* user_data) noexcept;

private:
    kavio_ProgressFn hook_ = nullptr;
    void* user_data_ = nullptr;
    const void* handle_ = nullptr;
    int32_t kind_ = 0;
    int64_t total_ = 0;
    int64_t reported_ = -1;  // done of the last report
    int64_t last_us_ = 0;
    bool refused_ = false;
};

}  // namespace kavio::llama_plugin
