// A streamed request's generation on its handle's thread, and the bounded
// hand-over of its pieces.
#include "stream_job.hpp"

#include <tuple>

namespace kavio_serve {

StreamJob::StreamJob(std::unique_ptr<Lease> lease, PreparedPrompt prompt, GenerationRequest request,
                     int32_t n_ctx, RequestWatch watch)
    : watch_(std::move(watch)), slot_(&lease->slot()) {
    ComputeThread& thread = *lease->slot().thread;
    // std::function needs a copyable callable: the lease travels in a shared_ptr.
    auto state = std::make_shared<std::tuple<std::unique_ptr<Lease>, PreparedPrompt, GenerationRequest>>(
        std::move(lease), std::move(prompt), std::move(request));
    finished_ = thread.post([this, state, n_ctx] {
        run(std::move(std::get<0>(*state)), std::move(std::get<1>(*state)), std::move(std::get<2>(*state)), n_ctx);
    });
}

StreamJob::~StreamJob() {
    cancel();
    if (finished_.valid()) finished_.wait();
}

void StreamJob::run(std::unique_ptr<Lease> lease, PreparedPrompt prompt, GenerationRequest request, int32_t n_ctx) {
    GenerationResult result;
    std::optional<ApiError> error;
    try {
        result = run_generation(lease->slot(), prompt, request, n_ctx, [this](const char* piece) { return push(piece); });
        lease->set_text(prompt.text_after(result.raw_text));
    } catch (const ApiError& e) {
        error = e;
    } catch (const std::exception& e) {
        error = ApiError(500, e.what());
    }
    bool cancelled;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled = cancelled_;
        slot_ = nullptr; // no cancel reaches the handle after this
    }
    const bool shutdown = watch_.server_stopping();
    // Said before the handle is free, so the line comes before the next
    // request on it.
    if (cancelled && !shutdown && !error && kavio_log != nullptr && kavio_log_level <= KAVIO_LOG_INFO) {
        const std::string line = "kavio serve: the client went away; generation stopped after " +
                                 std::to_string(result.completion_tokens) + " tokens";
        kavio_log(KAVIO_LOG_INFO, line.c_str());
    }
    lease.reset(); // the handle is free before the reader has caught up
    {
        std::lock_guard<std::mutex> lock(mutex_);
        result_ = std::move(result);
        error_ = std::move(error);
        // Stopped for the shutdown before its own end: not a complete answer.
        cut_by_shutdown_ = shutdown && (cancelled || result_.stopped);
        done_ = true;
    }
    changed_.notify_all();
}

template <typename Done>
void StreamJob::wait_watching(std::unique_lock<std::mutex>& lock, Done done) {
    while (!done()) {
        if (!cancelled_ && watch_.ended()) {
            lock.unlock();
            cancel();
            lock.lock();
            continue;
        }
        changed_.wait_for(lock, kWatchInterval);
    }
}

bool StreamJob::push(const char* piece) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The reader watches the client; this side only waits for room.
    while (!cancelled_ && buffer_.size() >= kBufferBytes && !watch_.server_stopping()) {
        changed_.wait_for(lock, kWatchInterval);
    }
    if (cancelled_ || watch_.server_stopping()) {
        cancelled_ = true;
        return false;
    }
    buffer_ += piece;
    produced_ = true;
    lock.unlock();
    changed_.notify_all();
    return true;
}

void StreamJob::wait_started() {
    std::unique_lock<std::mutex> lock(mutex_);
    wait_watching(lock, [&] { return produced_ || done_; });
}

bool StreamJob::take(std::string& pieces) {
    std::unique_lock<std::mutex> lock(mutex_);
    wait_watching(lock, [&] { return !buffer_.empty() || done_; });
    pieces.swap(buffer_);
    buffer_.clear();
    const bool more = !pieces.empty() || !done_;
    lock.unlock();
    changed_.notify_all();
    return more;
}

void StreamJob::cancel() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        // Also stops a prompt still being evaluated, which gives no piece
        // to refuse.
        if (slot_ != nullptr) HandlePool::cancel(*slot_);
    }
    changed_.notify_all();
}

bool StreamJob::produced() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return produced_;
}

} // namespace kavio_serve
