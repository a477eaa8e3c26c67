// The server's connections between the accept loop and the worker threads.
// One thread polls every connection that waits for a request: it reads the
// request head (and a body of an accepted Content-Length) into the
// connection's buffer under a deadline, and only a whole request goes to a
// worker. Slow or idle clients therefore hold no worker, the workers can be
// as few as the models and the request queue need, and short requests such
// as /health are answered while slow clients wait. A connection whose answer
// is done comes back to the poll thread (keep-alive); pipelined requests are
// served in order from the bytes already read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "connection.hpp"

namespace kavio_serve {

struct HubSettings {
    std::size_t max_connections = 512; // beyond: 503 and closed at once
    std::chrono::milliseconds head_timeout{5000}; // the whole head (and keep-alive idle time)
    std::chrono::milliseconds body_timeout{60000}; // the whole body
    std::chrono::milliseconds write_timeout{60000}; // each write
    std::size_t max_head_bytes = 64u << 10; // 431 beyond
    std::size_t max_body_bytes = 16u << 20; // bodies read ahead up to this length
    std::size_t read_ahead_budget = 64u << 20; // body bytes buffered at once, all connections
    std::size_t max_requests_per_connection = 100;
    std::size_t workers = 8;
};

class ConnectionHub {
public:
    // Serves the request whose bytes start at connection.unread() and
    // returns whether the connection may carry another one; last: it may not.
    using Serve = std::function<bool(Connection&, ConnectionStream&, bool last)>;

    ConnectionHub(const HubSettings& settings, Serve serve);
    ~ConnectionHub(); // finish()
    ConnectionHub(const ConnectionHub&) = delete;
    ConnectionHub& operator=(const ConnectionHub&) = delete;

    // Starts the poll thread and the workers.
    void start();
    // Takes an accepted socket (from the accept loop's thread). Beyond
    // max_connections, or once shutting down, answers 503 and closes it.
    void adopt(int fd);
    // Shutting down: new connections are refused, the waiting ones closed,
    // every read ends at once; answers in progress may still write.
    void begin_shutdown();
    // Waits until no worker serves a request, or deadline; then ends every
    // write.
    void drain(Clock::time_point deadline);
    // Stops the threads and closes every connection.
    void finish();

    // Connections open now, and requests the workers serve now (test hooks).
    std::size_t open_connections() const { return open_.load(); }
    std::size_t requests_in_progress();

private:
    struct Waiting;
    void poll_loop();
    void work();
    void dispatch(std::unique_ptr<Connection> connection);
    void close(std::unique_ptr<Connection> connection);
    void wake();

    HubSettings settings_;
    Serve serve_;
    std::atomic<std::size_t> open_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> writes_stop_{false};
    std::atomic<bool> ended_{false};
    bool started_ = false; // start() and finish() run on the server's thread
    int wake_[2] = {-1, -1}; // made by the constructor, closed by the destructor

    std::mutex inbox_mutex_;
    std::vector<std::unique_ptr<Connection>> inbox_; // new and returned connections

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::condition_variable idle_cv_;
    std::deque<std::unique_ptr<Connection>> ready_; // whole requests for the workers
    std::size_t busy_ = 0;

    std::thread poller_;
    std::vector<std::thread> workers_;
};

} // namespace kavio_serve
