// A kavio server started in-process on an ephemeral port of 127.0.0.1 with the
// fixture models, and helpers to call it over HTTP and read its event streams.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server.hpp"
#include "support/log_capture.hpp"

namespace serve_test {

using nlohmann::json;

std::string fixture(const std::string& name);

// The answer to one HTTP request.
struct Reply {
    int status = -1; // -1: no answer (connection failed)
    std::string body;
    std::string retry_after;
    json parsed() const;
};

// The data of each "data: ..." event of a stream body, in order.
std::vector<std::string> sse_data(const std::string& body);

// Options with the oracle model, the embedding and rerank fixtures, and
// port 0.
kavio_serve::ServerOptions fixture_options();

// A raw TCP connection to the server on 127.0.0.1, for what a well-behaved
// HTTP client never sends: partial heads, trickled bodies, pipelined or
// malformed requests, clients that hang up. Every read is bounded.
class RawConnection {
public:
    explicit RawConnection(int port, int timeout_ms = 30000);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    // Reads until the received text holds needle; false on end or timeout.
    bool read_until(const std::string& needle);
    // Reads until the server closes the connection; false on timeout.
    bool read_to_end();
    void close();
    const std::string& received() const { return received_; }

private:
    bool read_some();
    int fd_ = -1;
    int timeout_ms_;
    std::string received_;
};

// "POST path HTTP/1.1" with a JSON body and its Content-Length.
std::string post_request(const std::string& path, const std::string& body);

// A streamed completion that runs to 4000 tokens: in JSON mode the oracle
// opens a string and never closes it.
std::string long_stream_body();

// How many responses a received text holds (status lines).
size_t response_count(const std::string& received);

class ServeSession : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads and starts the server; fails the test when that does not work.
    void start(const kavio_serve::ServerOptions& options);
    void stop();

    Reply post(const std::string& path, const std::string& body,
               const std::vector<std::pair<std::string, std::string>>& headers = {});
    Reply post(const std::string& path, const json& body) { return post(path, body.dump()); }
    Reply get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers = {});

    int port() const { return server_ ? server_->port() : -1; }
    kavio_serve::Server& server() { return *server_; }

private:
    std::unique_ptr<kavio_serve::Server> server_;
    std::thread runner_;
};

} // namespace serve_test
