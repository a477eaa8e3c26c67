// httplib's request processing over the hub's connections.
#include "front_server.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kavio_serve {

namespace {

// What the last answer on this worker thread was (set as it is written).
thread_local int t_status = 0;
thread_local std::size_t t_largest_body = 0;

// Requests or answers at least this large give their memory back to the
// system once served: the C library keeps freed memory in per-thread arenas,
// and without this a few large requests would leave gigabytes behind.
constexpr std::size_t kTrimAfterBytes = 1u << 20;

// httplib's accept loop hands the job to the queue; the job only passes the
// socket to the hub, so it runs at once on the accept thread.
class HandOver final : public httplib::TaskQueue {
public:
    bool enqueue(std::function<void()> job) override {
        job();
        return true;
    }
    void shutdown() override {}
};

} // namespace

FrontServer::FrontServer(const HubSettings& settings)
    : hub_(settings, [this](Connection& c, ConnectionStream& s, bool last) { return serve(c, s, last); }) {
    new_task_queue = [] { return new HandOver; };
    set_keep_alive_max_count(settings.max_requests_per_connection);
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(settings.head_timeout).count());
    set_post_routing_handler([](const httplib::Request& request, httplib::Response& response) {
        t_status = response.status;
        t_largest_body = std::max(request.body.size(), response.body.size());
    });
}

FrontServer::~FrontServer() { hub_.finish(); }

bool FrontServer::process_and_close_socket(socket_t sock) {
    hub_.adopt(sock);
    return true;
}

bool FrontServer::serve(Connection& connection, ConnectionStream& stream, bool last) {
    t_status = 0;
    t_largest_body = 0;
    bool closed = false;
    const bool ok = process_request(stream, connection.remote_ip, connection.remote_port, connection.local_ip,
                                    connection.local_port, last, closed, nullptr);
#if defined(__GLIBC__)
    if (t_largest_body >= kTrimAfterBytes) malloc_trim(0);
#endif
    return ok && !closed && t_status > 0 && t_status < 400;
}

} // namespace kavio_serve
