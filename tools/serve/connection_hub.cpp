// The poll thread that reads requests ahead, and the workers that serve them.
#include "connection_hub.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "api_error.hpp"
#include "kavio/kavio.h"
#include "request_frame.hpp"

namespace kavio_serve {

namespace {

// Bytes read from one connection per turn of the poll loop.
constexpr std::size_t kReadChunk = 64u << 10;

const char* reason(int status) {
    switch (status) {
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    default: return "Service Unavailable";
    }
}

// An error answer written by the front itself (no worker), best effort and
// without waiting: the client is refused or gave up already.
void answer_and_forget(int fd, const ApiError& error) {
    const std::string body = error_body(error);
    std::string text = "HTTP/1.1 " + std::to_string(error.status) + " " + reason(error.status) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n";
    if (error.status == 503) text += "Retry-After: 1\r\n";
    text += "\r\n" + body;
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A warning at most once a second per kind, so that a flood of refused
// connections cannot flood the log.
void warn_limited(std::atomic<int64_t>& last, const std::string& line) {
    if (kavio_log == nullptr || kavio_log_level > KAVIO_LOG_WARN) return;
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    int64_t before = last.load();
    if (before == now || !last.compare_exchange_strong(before, now)) return;
    kavio_log(KAVIO_LOG_WARN, line.c_str());
}

std::atomic<int64_t> g_last_refusal{0};
std::atomic<int64_t> g_last_timeout{0};

} // namespace

// The wake-up pipe is made here, before any thread can see the hub, so that
// a shutdown begun on another thread while start() runs finds it in place.
ConnectionHub::ConnectionHub(const HubSettings& settings, Serve serve)
    : settings_(settings), serve_(std::move(serve)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

ConnectionHub::~ConnectionHub() {
    finish();
    // The pipe lives as long as the hub: a shutdown begun on another thread
    // may still wake it after finish().
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
}

void ConnectionHub::start() {
    if (started_) return;
    if (wake_[0] < 0) throw std::runtime_error("cannot create the poll thread's pipe");
    started_ = true;
    poller_ = std::thread([this] { poll_loop(); });
    for (std::size_t i = 0; i < std::max<std::size_t>(1, settings_.workers); ++i) workers_.emplace_back([this] { work(); });
}

void ConnectionHub::wake() {
    const char byte = 1;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &byte, 1);
}

void ConnectionHub::adopt(int fd) {
    if (stopping_.load() || open_.load() >= settings_.max_connections) {
        const bool closing = stopping_.load();
        answer_and_forget(fd, closing ? ApiError(503, "the server is shutting down", "", "server_error", "unavailable")
                                      : ApiError(503,
                                                 "the server has " + std::to_string(settings_.max_connections) +
                                                     " connections open (its limit); retry later",
                                                 "", "server_overloaded", "too_many_connections"));
        Connection refused(fd); // shuts down, drains and closes
        if (!closing) {
            warn_limited(g_last_refusal, "kavio serve: a connection was refused: " +
                                             std::to_string(settings_.max_connections) +
                                             " connections are open (the limit)");
        }
        return;
    }
    ++open_;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    auto connection = std::make_unique<Connection>(fd);
    connection->deadline = Clock::now() + settings_.head_timeout;
    {
        std::lock_guard<std::mutex> lock(inbox_mutex_);
        inbox_.push_back(std::move(connection));
    }
    wake();
}

void ConnectionHub::close(std::unique_ptr<Connection> connection) {
    connection.reset();
    --open_;
}

void ConnectionHub::dispatch(std::unique_ptr<Connection> connection) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        ready_.push_back(std::move(connection));
    }
    queue_cv_.notify_one();
}

struct ConnectionHub::Waiting {
    std::unique_ptr<Connection> connection;
    bool fresh = true; // bytes arrived (or it came in) since its frame was last looked at
};

void ConnectionHub::poll_loop() {
    std::vector<Waiting> waiting;
    std::vector<pollfd> fds;
    std::vector<std::size_t> polled; // index into waiting of fds[1..]
    std::string chunk(kReadChunk, '\0');
    while (!ended_.load()) {
        {
            std::lock_guard<std::mutex> lock(inbox_mutex_);
            for (auto& connection : inbox_) waiting.push_back({std::move(connection), true});
            inbox_.clear();
        }
        if (stopping_.load()) {
            // Idle and slow connections end with the server.
            for (Waiting& w : waiting) close(std::move(w.connection));
            waiting.clear();
        }
        const Clock::time_point now = Clock::now();
        std::size_t buffered = 0;
        Clock::time_point next = now + std::chrono::seconds(1);
        for (std::size_t i = 0; i < waiting.size();) {
            Connection& c = *waiting[i].connection;
            bool done = false;
            if (waiting[i].fresh) {
                waiting[i].fresh = false;
                const RequestFrame frame = frame_request(c.unread(), settings_.max_head_bytes, settings_.max_body_bytes);
                if (frame.state == RequestFrame::State::TooLarge) {
                    answer_and_forget(c.fd, ApiError(431,
                                                     "the request head is longer than " +
                                                         std::to_string(settings_.max_head_bytes) + " bytes (the limit)",
                                                     "", "invalid_request_error", "request_header_too_large"));
                    done = true;
                } else if (frame.state == RequestFrame::State::Ready && c.unread().size() >= frame.ready_bytes) {
                    dispatch(std::move(waiting[i].connection));
                    done = true;
                } else if (frame.state == RequestFrame::State::Ready && !c.body_phase) {
                    // The head is whole: the body gets the body's time.
                    c.body_phase = true;
                    c.deadline = now + settings_.body_timeout;
                    c.buffer.reserve(c.consumed + frame.ready_bytes);
                }
            }
            if (!done && now >= c.deadline) {
                if (!c.unread().empty()) {
                    answer_and_forget(c.fd, ApiError(408,
                                                     c.body_phase ? "the request body did not arrive in time"
                                                                  : "the request head did not arrive within " +
                                                                        std::to_string(settings_.head_timeout.count()) +
                                                                        " ms (the limit)",
                                                     "", "invalid_request_error", "request_timeout"));
                    warn_limited(g_last_timeout, "kavio serve: a slow client was disconnected: its request did not "
                                                 "arrive in time");
                }
                done = true;
            }
            if (done) {
                if (waiting[i].connection) close(std::move(waiting[i].connection));
                waiting[i] = std::move(waiting.back());
                waiting.pop_back();
                continue;
            }
            buffered += c.unread().size();
            next = std::min(next, c.deadline);
            ++i;
        }
        // Connections that read a body ahead wait while the budget is spent;
        // their deadlines still run. The one with the most of its body read
        // goes on reading, so that it completes and gives its bytes back
        // (otherwise bodies that together pass the budget would all stall
        // half-read until their deadline).
        std::size_t leader = waiting.size();
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (!waiting[i].connection->body_phase) continue;
            if (leader == waiting.size() ||
                waiting[i].connection->unread().size() > waiting[leader].connection->unread().size()) {
                leader = i;
            }
        }
        fds.assign(1, pollfd{wake_[0], POLLIN, 0});
        polled.clear();
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].connection->body_phase && buffered >= settings_.read_ahead_budget && i != leader) continue;
            fds.push_back(pollfd{waiting[i].connection->fd, POLLIN, 0});
            polled.push_back(i);
        }
        const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(timeout + 1, 0, 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (fds[0].revents != 0) {
            char sink[64];
            while (::read(wake_[0], sink, sizeof sink) > 0) {
            }
        }
        for (std::size_t k = 1; k < fds.size(); ++k) {
            if (fds[k].revents == 0) continue;
            Waiting& w = waiting[polled[k - 1]];
            Connection& c = *w.connection;
            const ssize_t n = ::recv(c.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (n > 0) {
                c.buffer.append(chunk.data(), static_cast<std::size_t>(n));
                w.fresh = true;
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                c.deadline = Clock::time_point{}; // gone: closed on the next turn
                c.buffer.clear();
                c.consumed = 0;
                w.fresh = false;
            }
        }
    }
    for (Waiting& w : waiting) close(std::move(w.connection));
}

void ConnectionHub::work() {
    for (;;) {
        std::unique_ptr<Connection> connection;
        {
            std::unique_lock<std::mutex> lock(queue_mutex_);
            queue_cv_.wait(lock, [&] { return ended_.load() || !ready_.empty(); });
            if (ready_.empty()) return;
            connection = std::move(ready_.front());
            ready_.pop_front();
            ++busy_;
        }
        const bool last = connection->served + 1 >= settings_.max_requests_per_connection || stopping_.load();
        bool keep = false;
        {
            ConnectionStream stream(*connection, Clock::now() + settings_.body_timeout, settings_.write_timeout,
                                    stopping_, writes_stop_);
            keep = serve_(*connection, stream, last);
        }
        ++connection->served;
        if (keep && !last && !stopping_.load()) {
            connection->deadline = Clock::now() + settings_.head_timeout;
            connection->body_phase = false;
            {
                std::lock_guard<std::mutex> lock(inbox_mutex_);
                inbox_.push_back(std::move(connection));
            }
            wake();
        } else {
            close(std::move(connection));
        }
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            --busy_;
        }
        idle_cv_.notify_all();
    }
}

std::size_t ConnectionHub::requests_in_progress() {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return busy_;
}

void ConnectionHub::begin_shutdown() {
    stopping_ = true;
    wake(); // the pipe lives with the hub: before start() the poll thread reads the byte at its first turn
}

void ConnectionHub::drain(Clock::time_point deadline) {
    {
        std::unique_lock<std::mutex> lock(queue_mutex_);
        idle_cv_.wait_until(lock, deadline, [&] { return busy_ == 0 && ready_.empty(); });
    }
    writes_stop_ = true;
}

void ConnectionHub::finish() {
    if (!started_) return;
    stopping_ = true;
    writes_stop_ = true;
    {
        // Under the queue's lock, so that no worker misses the wake-up.
        std::lock_guard<std::mutex> lock(queue_mutex_);
        ended_ = true;
    }
    queue_cv_.notify_all();
    wake();
    if (poller_.joinable()) poller_.join();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        for (auto& connection : ready_) close(std::move(connection));
        ready_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(inbox_mutex_);
        for (auto& connection : inbox_) close(std::move(connection));
        inbox_.clear();
    }
    started_ = false;
}

} // namespace kavio_serve
