// A handle's own thread and its queue of tasks.
#include "compute_thread.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include "api_error.hpp"

namespace kavio_serve {

// Gives a model handle one thread that takes tasks from a queue in the order posted. post wraps a
// task with a future and wakes work; both forms of run build on post, wait, and carry the task's
// exception back as a copy in an Outcome. The mutex guards the queue and the ending flag. The
// thread starts in the constructor, so thread_ must stay the last member, after all that work
// uses.
ComputeThread::ComputeThread() : thread_([this] { work(); }) {}

ComputeThread::~ComputeThread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    posted_.notify_all();
    thread_.join();
}

std::future<void> ComputeThread::post(std::function<void()> task) {
    std::packaged_task<void()> packaged(std::move(task));
    std::future<void> done = packaged.get_future();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(packaged));
    }
    posted_.notify_one();
    return done;
}

namespace {

// A task's outcome as copies made on the task's thread.
struct Outcome {
    std::optional<ApiError> api_error;
    std::optional<std::string> other_error;

    void capture(const std::function<void()>& task) {
        try {
            task();
        } catch (const ApiError& e) {
            api_error = e;
        } catch (const std::exception& e) {
            other_error = e.what();
        } catch (...) {
            other_error = "unknown error";
        }
    }
    void rethrow() const {
        if (api_error) throw ApiError(*api_error);
        if (other_error) throw std::runtime_error(*other_error);
    }
};

} // namespace

void ComputeThread::run(const std::function<void()>& task) {
    Outcome outcome;
    // The references stay valid because wait blocks until the job has run; capture catches
    // everything, so the future itself carries no exception.
    post([&] { outcome.capture(task); }).wait();
    outcome.rethrow();
}

void ComputeThread::run(const std::function<void()>& task, const RequestWatch& watch,
                        const std::function<void()>& cancel) {
    // Shared with the queued job, which outlives this call when withdrawn.
    struct Turn {
        std::mutex mutex;
        bool started = false;
        bool withdrawn = false;
    };
    auto turn = std::make_shared<Turn>();
    Outcome outcome;
    std::future<void> done = post([&outcome, &task, turn] {
        {
            std::lock_guard<std::mutex> lock(turn->mutex);
            if (turn->withdrawn) return; // the caller has left: touch nothing of it
            turn->started = true;
        }
        outcome.capture(task);
    });
    bool cancelled = false;
    while (done.wait_for(kWatchInterval) != std::future_status::ready) {
        if (!watch.ended()) continue;
        {
            // The lock lets exactly one side win: either the job has started and must be waited
            // for, or it is withdrawn and will not touch outcome or task.
            std::lock_guard<std::mutex> lock(turn->mutex);
            if (!turn->started) turn->withdrawn = true;
        }
        // Readable without the lock, as this thread alone writes withdrawn.
        if (turn->withdrawn) throw watch.reason();
        cancel();
        cancelled = true;
    }
    // Once cancel was called the reason is thrown even if the task finished normally.
    if (cancelled) throw watch.reason();
    outcome.rethrow();
}

void ComputeThread::work() {
    for (;;) {
        std::packaged_task<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            posted_.wait(lock, [&] { return ending_ || !tasks_.empty(); });
            // Reached with an empty queue just when ending, so tasks already posted run first.
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Run outside the lock, so others can post meanwhile.
        task(); // what it throws goes to its future
    }
}

} // namespace kavio_serve
