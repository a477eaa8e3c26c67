// Seats of the request queue, and dropping the waiters whose client left.
#include "waiting_room.hpp"

namespace kavio_serve {

ApiError RequestWatch::reason() const {
    if (server_stopping()) return ApiError(503, "the server is shutting down", "", "server_error", "unavailable");
    return ApiError(499, "the client closed the connection", "", "invalid_request_error", "client_closed_request");
}

WaitingRoom::Seat::~Seat() {
    std::lock_guard<std::mutex> lock(room_.mutex_);
    if (!dropped_.load()) room_.seats_.remove(this);
}

std::unique_ptr<WaitingRoom::Seat> WaitingRoom::take(const RequestWatch& watch, const std::string& busy) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seats_.size() >= limit_) {
        // The waiters are blocked on this lock or in their wait, so their
        // connections are still open while they are looked at.
        for (auto it = seats_.begin(); it != seats_.end();) {
            if ((*it)->watch_.ended()) {
                (*it)->dropped_ = true;
                it = seats_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (seats_.size() >= limit_) {
        throw ApiError(503,
                       busy + " and " + std::to_string(limit_) +
                           " requests already wait (the queue limit); retry later",
                       "", "server_error", "queue_full");
    }
    std::unique_ptr<Seat> seat(new Seat(*this, watch));
    seats_.push_back(seat.get());
    return seat;
}

} // namespace kavio_serve
