// The one thread that makes every call on a model handle: its create, its
// generations or encodes, and its destroy. ggml computes with an OpenMP team
// that belongs to the calling thread, and the OpenMP runtime counts the teams
// of every thread that ever computed: once the threads of all teams outnumber
// the CPUs, their workers sleep at every barrier instead of spinning, which
// halves the speed of a decode on a small machine. A server whose HTTP threads
// called kavio directly left one team behind on each of them; with a thread
// per handle the teams are exactly the handles' threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "request_watch.hpp"

namespace kavio_serve {

class ComputeThread {
public:
    ComputeThread();
    // Runs the tasks already posted, then ends the thread.
    ~ComputeThread();
    ComputeThread(const ComputeThread&) = delete;
    ComputeThread& operator=(const ComputeThread&) = delete;

    // Queues task; the future is ready when it has run and carries what it
    // threw. Tasks run one at a time, in the order posted.
    std::future<void> post(std::function<void()> task);

    // Runs task on the thread and waits for it. What it threw is thrown again
    // here as a copy made on the task's thread (an ApiError as it is, any
    // other exception as a runtime_error with its message), so no exception
    // object is shared between the threads. A task that reads
    // kavio_last_error_message must do so inside task (the last error belongs
    // to the thread that made the call).
    void run(const std::function<void()>& task);

    // As run(task), for a request watched by watch: when the request ends
    // (its client leaves, the server shuts down) before task started, task
    // is withdrawn from the queue; when it ends while task runs, cancel is
    // called (every kWatchInterval until task returns; the cancel entry
    // points forget a cancel that comes before the call). Either way this
    // throws watch.reason() instead of what task gave.
    void run(const std::function<void()>& task, const RequestWatch& watch, const std::function<void()>& cancel);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::packaged_task<void()>> tasks_;
    bool ending_ = false;
    std::thread thread_;
};

} // namespace kavio_serve
