// A meeting point for a fixed number of threads: each arrival waits until all
// have arrived, or gives up after a timeout so a broken overlap fails a test
// instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kavio_test {

class Rendezvous {
public:
    explicit Rendezvous(int parties) : missing_(parties) {}

    // True when every party arrived within the timeout.
    bool arrive_and_wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--missing_ <= 0) {
            released_.notify_all();
            return true;
        }
        return released_.wait_for(lock, timeout, [this] { return missing_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    int missing_;
};

}  // namespace kavio_test
