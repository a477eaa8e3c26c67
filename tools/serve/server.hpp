// kavio serve: an HTTP server with the OpenAI-compatible endpoints over the C
// interface of kavio.h. The caller runs kavio_init before load() and
// kavio_deinit after the server is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server_options.hpp"

namespace kavio_serve {

struct ServerContext;

class Server {
public:
    explicit Server(const ServerOptions& options);
    ~Server(); // destroys every handle
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Loads the generation pool and the embedding/rerank models. Returns a
    // kavio status; error() explains a failure.
    int32_t load();
    // Binds the listening socket (port 0 = any free port). False on failure.
    bool bind();
    // The bound port.
    int port() const { return port_; }
    // Serves until stop(); then gives the answers in progress
    // options.shutdown_grace_s to finish writing, ends the rest and returns.
    void run();
    // Starts the shutdown: closes the idle and slow connections, refuses new
    // ones and new requests (503), wakes waiting requests with 503 and
    // cancels the running ones (a stream cut short ends with an error event,
    // not as complete). run() returns within the grace period. Safe from any
    // thread (not from a signal handler).
    void stop();
    const std::string& error() const { return error_; }
    // How many generations each pool handle has served.
    std::vector<uint64_t> slot_uses() const;
    // Test hooks: connections open now; requests being served now (their
    // whole request has arrived).
    size_t open_connections() const;
    size_t requests_in_progress() const;

private:
    struct Http;
    std::unique_ptr<ServerContext> context_;
    std::unique_ptr<Http> http_;
    int port_ = -1;
    std::string error_;
};

} // namespace kavio_serve
