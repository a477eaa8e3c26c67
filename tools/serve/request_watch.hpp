// What a handler watches while its request waits for a model or runs on it:
// the client (gone once its connection is closed) and the server (shutting
// down). Either ends the request: a waiting one leaves its queue, a running
// one is cancelled through the handle's cancel entry point.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "api_error.hpp"

namespace kavio_serve {

// How often a waiting or running request looks at its client.
inline constexpr std::chrono::milliseconds kWatchInterval{100};

struct RequestWatch {
    std::function<bool()> client_gone;        // the connection was closed
    const std::atomic<bool>* stopping = nullptr; // the server's shutdown flag

    bool server_stopping() const { return stopping != nullptr && stopping->load(); }
    bool ended() const { return server_stopping() || (client_gone && client_gone()); }
    // The answer for an ended request: 503 while the server shuts down, else
    // 499 (the client closed the connection; nobody reads it).
    ApiError reason() const;
};

} // namespace kavio_serve
