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
