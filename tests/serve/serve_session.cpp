/*
 * Starts a real server inside the test process and talks to it over loopback. The fixture
 * initialises the library, loads and binds the server on the test's thread, then runs it on a
 * second thread until it is stopped and joined. Requests go either through an HTTP client, which
 * returns a finished reply, or through a raw socket that gathers received bytes in one buffer, so
 * a test can look at partial streams and connection closes. The remaining helpers build request
 * text and pick apart what came back.
 */
#include "serve_session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <cpp-httplib/httplib.h>

namespace serve_test {

std::string fixture(const std::string& name) { return std::string(KAVIO_FIXTURE_DIR) + "/" + name; }

// With exceptions turned off, a body that is not JSON gives a discarded value instead of throwing.
json Reply::parsed() const { return json::parse(body, nullptr, false); }

// Splits at blank lines and keeps only blocks that begin with "data: ", so "data: a\n\n:
// ping\n\ndata: b" gives "a" and "b". A last event without its blank line still counts.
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

// Loading and binding finish before the thread exists, so their errors are reported here. A failed
// ASSERT leaves only this function, with server_ set and runner_ not joinable, a state stop()
// accepts.
void ServeSession::start(const kavio_serve::ServerOptions& options) {
    server_ = std::make_unique<kavio_serve::Server>(options);
    ASSERT_EQ(server_->load(), KAVIO_OK) << server_->error() << "\n" << kavio_test::captured_text();
    ASSERT_TRUE(server_->bind()) << server_->error();
    runner_ = std::thread([this] { server_->run(); });
}

// The thread uses server_, so it must be joined before the reset. A test may call this itself; the
// call from TearDown then returns at once.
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

RawConnection::RawConnection(int port, int timeout_ms) : timeout_ms_(timeout_ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves fd_ at -1, which the other methods check for.
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
}

RawConnection::~RawConnection() { close(); }

bool RawConnection::send(const std::string& bytes) {
    size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // could end the test process. The loop is needed because send may take only part of the
        // bytes.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return fd_ >= 0;
}

bool RawConnection::read_some() {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms_) <= 0) return false;
    char buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received_.append(buffer, static_cast<size_t>(n));
    return true;
}

// Searches everything received so far, so text that arrived earlier matches without waiting. The
// timeout applies to each wait, not to the whole call.
bool RawConnection::read_until(const std::string& needle) {
    while (received_.find(needle) == std::string::npos) {
        if (!read_some()) return false;
    }
    return true;
}

// True means the connection ended, false that it was still open at the deadline or that poll
// failed. Unlike read_until, the limit covers the whole call; polling in 100 ms slices lets a
// quiet connection reach the deadline check.
bool RawConnection::read_to_end() {
    if (fd_ < 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    char buffer[16384];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) < 0) return false;
        if (p.revents == 0) continue;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return true; // closed (or reset) by the server
        received_.append(buffer, static_cast<size_t>(n));
    }
    return false;
}

void RawConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close harmless, as when the destructor follows an explicit one.
    fd_ = -1;
}

std::string post_request(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string long_stream_body() {
    return json{{"prompt", "Hello"},      {"temperature", 0}, {"max_tokens", 4000},
                {"response_format", {{"type", "json_object"}}}, {"stream", true}}
        .dump();
}

// Counts status-line prefixes, so two responses on one kept-alive connection give 2.
size_t response_count(const std::string& received) {
    size_t n = 0;
    for (size_t at = received.find("HTTP/1.1 "); at != std::string::npos; at = received.find("HTTP/1.1 ", at + 1)) ++n;
    return n;
}

namespace {

Reply reply_of(const httplib::Result& result) {
    Reply reply;
    // Without a response, such as after a refused connection or a read timeout, the Reply keeps
    // its default values.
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
