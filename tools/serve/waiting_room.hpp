// The requests that wait for a busy model (a generation handle, the
// embedding or the rerank model), counted together against the server's
// queue limit. A waiter whose client has gone is dropped: it notices at its
// next look (RequestWatch), and a request that finds every seat taken first
// checks the waiters' clients and frees the seats of those that left, so
// hung-up clients never cost a real one its place.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "request_watch.hpp"

namespace kavio_serve {

class WaitingRoom {
public:
    explicit WaitingRoom(std::size_t seats) : limit_(seats) {}

    class Seat {
    public:
        ~Seat(); // leaves the room
        Seat(const Seat&) = delete;
        Seat& operator=(const Seat&) = delete;
        // Another request found the room full and this waiter's client gone.
        bool dropped() const { return dropped_.load(); }

    private:
        friend class WaitingRoom;
        Seat(WaitingRoom& room, const RequestWatch& watch) : room_(room), watch_(watch) {}
        WaitingRoom& room_;
        const RequestWatch& watch_;
        std::atomic<bool> dropped_{false};
    };

    // A seat for the request watched by watch (which outlives the seat).
    // Throws ApiError 503 "queue_full" naming what is busy when every seat
    // is taken by a waiter whose client is still there.
    std::unique_ptr<Seat> take(const RequestWatch& watch, const std::string& busy);

    std::size_t limit() const { return limit_; }

private:
    std::size_t limit_;
    std::mutex mutex_;
    std::list<Seat*> seats_;
};

// Waits, with lock held on the mutex that guards pick() and closed, until
// pick() gives a resource (returned), the resource closes (503, shutting
// down) or the request ends (watch.reason()). While it waits the request
// holds a seat of room (503 queue_full, naming busy, when none is free).
// cv must be notified when pick() may succeed or closed changes; the watch
// is looked at every kWatchInterval as well.
template <typename Pick>
auto wait_for_turn(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const bool& closed, Pick pick,
                   const RequestWatch& watch, WaitingRoom& room, const std::string& busy) -> decltype(pick()) {
    const auto shutting_down = [] { return ApiError(503, "the server is shutting down", "", "server_error", "unavailable"); };
    if (closed) throw shutting_down();
    if (auto got = pick()) return got;
    lock.unlock();
    const std::unique_ptr<WaitingRoom::Seat> seat = room.take(watch, busy);
    lock.lock();
    for (;;) {
        if (closed) throw shutting_down();
        if (auto got = pick()) return got;
        if (seat->dropped() || watch.ended()) throw watch.reason();
        cv.wait_for(lock, kWatchInterval);
    }
}

} // namespace kavio_serve
