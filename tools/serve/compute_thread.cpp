// A handle's own thread and its queue of tasks.
#include "compute_thread.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include "api_error.hpp"

namespace kavio_serve {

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

void ComputeThread::run(const std::function<void()>& task) {
    std::optional<ApiError> api_error;
    std::optional<std::string> other_error;
    post([&] {
        try {
            task();
        } catch (const ApiError& e) {
            api_error = e;
        } catch (const std::exception& e) {
            other_error = e.what();
        } catch (...) {
            other_error = "unknown error";
        }
    }).wait();
    if (api_error) throw ApiError(*api_error);
    if (other_error) throw std::runtime_error(*other_error);
}

void ComputeThread::work() {
    for (;;) {
        std::packaged_task<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            posted_.wait(lock, [&] { return ending_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task(); // what it throws goes to its future
    }
}

} // namespace kavio_serve
