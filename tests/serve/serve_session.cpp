#include "serve_session.hpp"

#include <cstdlib>

#include <cpp-httplib/httplib.h>

namespace serve_test {

std::string fixture(const std::string& name) { return std::string(KAVIO_FIXTURE_DIR) + "/" + name; }

json Reply::parsed() const { return json::parse(body, nullptr, false); }

std::vector<std::string> sse_data(const std::string& body) {
    std::vector<std::string> events;
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find("\n\n", at);
        if (end == std::string::npos) end = body.size();
        const std::string event = body.substr(at, end - at);
        if (event.rfind("data: ", 0) == 0) events.push_back(event.substr(6));
        at = end + 2;
    }
    return events;
}

kavio_serve::ServerOptions fixture_options() {
    kavio_serve::ServerOptions options;
    options.model = fixture("oracle.gguf");
    options.embedding_model = fixture("bert_mean.gguf");
    options.rerank_model = fixture("reranker.gguf");
    options.port = 0;
    options.n_ctx = 512;
    options.n_threads = 1;
    return options;
}

void ServeSession::SetUp() {
    ::unsetenv("KAVIO_PLUGIN_PATH");
    kavio_test::start_log_capture();
    ASSERT_EQ(kavio_init(), KAVIO_OK) << kavio_last_error_message();
}

void ServeSession::start(const kavio_serve::ServerOptions& options) {
    server_ = std::make_unique<kavio_serve::Server>(options);
    ASSERT_EQ(server_->load(), KAVIO_OK) << server_->error() << "\n" << kavio_test::captured_text();
    ASSERT_TRUE(server_->bind()) << server_->error();
    runner_ = std::thread([this] { server_->run(); });
}

void ServeSession::stop() {
    if (!server_) return;
    server_->stop();
    if (runner_.joinable()) runner_.join();
    server_.reset();
}

void ServeSession::TearDown() {
    stop();
    EXPECT_EQ(kavio_deinit(), KAVIO_OK);
}

namespace {

Reply reply_of(const httplib::Result& result) {
    Reply reply;
    if (!result) return reply;
    reply.status = result->status;
    reply.body = result->body;
    reply.retry_after = result->get_header_value("Retry-After");
    return reply;
}

httplib::Client client_for(int port) {
    httplib::Client client("127.0.0.1", port);
    // A bound so that a server that hangs fails the test instead of CI.
    client.set_read_timeout(60, 0);
    return client;
}

} // namespace

Reply ServeSession::post(const std::string& path, const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
    httplib::Client client = client_for(port());
    httplib::Headers h;
    for (const auto& [k, v] : headers) h.emplace(k, v);
    return reply_of(client.Post(path, h, body, "application/json"));
}

Reply ServeSession::get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers) {
    httplib::Client client = client_for(port());
    httplib::Headers h;
    for (const auto& [k, v] : headers) h.emplace(k, v);
    return reply_of(client.Get(path, h));
}

} // namespace serve_test
