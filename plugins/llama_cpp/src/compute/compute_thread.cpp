// The compute thread of a context (compute_thread.hpp): the thread's loop,
// handing a job over and back, and holding llama.cpp's log lines for the
// calling thread.
#include "compute/compute_thread.hpp"

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>

#include "kavio/logging.hpp"
#include "plugin.hpp"

namespace kavio::llama_plugin {
namespace {

// Where the lines of the running job go; set on a compute thread while it
// runs a job. Initial-exec, as allocation_watch.cpp explains.
struct Held {
    std::vector<RelayedLine> lines;
    size_t bytes = 0;
    size_t dropped = 0;
};
thread_local Held* held_lines __attribute__((tls_model("initial-exec"))) = nullptr;
// The compute thread this thread is, if any.
thread_local const void* running_thread __attribute__((tls_model("initial-exec"))) = nullptr;

}  // namespace

struct ComputeThread::Worker {
    std::mutex mutex;
    std::condition_variable posted;
    std::condition_variable finished;
    void (*call)(void*) = nullptr;  // the posted job, until the thread takes it
    void* job = nullptr;
    bool done = false;
    bool stopping = false;
    bool ended = false;  // the thread left its loop (idle or stopped)
    pid_t owner = ::getpid();
    std::exception_ptr failure;
    Held held;  // the finished job's lines
    std::thread thread;

    void loop(const ComputeThread* self);
};

void ComputeThread::Worker::loop(const ComputeThread* self) {
    running_thread = self;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        posted.wait_for(lock, kComputeIdleExit, [&] { return stopping || call != nullptr; });
        if (call == nullptr) {
            ended = true;
            return;
        }
        void (*const taken)(void*) = std::exchange(call, nullptr);
        void* const argument = std::exchange(job, nullptr);
        lock.unlock();
        Held lines;
        std::exception_ptr thrown;
        held_lines = &lines;
        try {
            taken(argument);
        } catch (...) {
            thrown = std::current_exception();
        }
        held_lines = nullptr;
        lock.lock();
        held = std::move(lines);
        failure = thrown;
        done = true;
        finished.notify_one();
    }
}

bool hold_for_caller(enum ggml_log_level level, const char* text) {
    Held* held = held_lines;
    if (held == nullptr) return false;
    const size_t length = std::strlen(text);
    if (held->lines.size() >= kMaxRelayedLines || held->bytes + length > kMaxRelayedBytes) {
        ++held->dropped;
        return true;
    }
    try {
        held->lines.push_back(RelayedLine{level, std::string(text, length)});
        held->bytes += length;
    } catch (...) {
        ++held->dropped;  // a log line is never worth an exception inside llama.cpp
    }
    return true;
}

ComputeThread::~ComputeThread() {
    if (worker_ == nullptr || worker_->owner != ::getpid()) return;  // a forked child leaves the parent's alone
    {
        std::lock_guard<std::mutex> lock(worker_->mutex);
        worker_->stopping = true;
    }
    worker_->posted.notify_one();
    worker_->thread.join();
    delete worker_;
}

void ComputeThread::execute_erased(void (*call)(void*), void* job) {
    if (running_thread == this) {
        call(job);
        return;
    }
    Held held;
    std::exception_ptr failure;
    {
        const std::lock_guard<std::mutex> serial(calls_);
        if (worker_ != nullptr && worker_->owner != ::getpid()) worker_ = nullptr;  // the parent's: left as it is
        if (worker_ != nullptr) {
            bool ended = false;
            {
                std::lock_guard<std::mutex> lock(worker_->mutex);
                ended = worker_->ended;
            }
            if (ended) {  // it ended idle
                worker_->thread.join();
                delete std::exchange(worker_, nullptr);
            }
        }
        if (worker_ == nullptr) {
            auto started = std::make_unique<Worker>();
            started->thread = std::thread(&Worker::loop, started.get(), this);
            pthread_setname_np(started->thread.native_handle(), "kavio compute");
            worker_ = started.release();
        }
        std::unique_lock<std::mutex> lock(worker_->mutex);
        worker_->call = call;
        worker_->job = job;
        worker_->done = false;
        worker_->posted.notify_one();
        worker_->finished.wait(lock, [&] { return worker_->done; });
        held = std::move(worker_->held);
        worker_->held = Held{};
        failure = std::exchange(worker_->failure, nullptr);
    }
    // The log hook runs with none of this thread's locks held, so that it may
    // call into kavio, on a handle of this context too.
    for (const RelayedLine& line : held.lines) llama_log_bridge(line.level, line.text.c_str(), nullptr);
    if (held.dropped > 0) {
        KAVIO_WARN("llama_cpp: {} log lines llama.cpp wrote during one computation were dropped", held.dropped);
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kavio::llama_plugin
