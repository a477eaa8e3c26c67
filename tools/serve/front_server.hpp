// The HTTP server: httplib parses and routes each request, and the
// connections belong to a ConnectionHub instead of httplib's own
// thread-per-connection loop. httplib's accept loop hands each new socket to
// the hub; a hub worker runs httplib's request processing on a stream over
// the bytes the hub read ahead. After every answer with an error status (the
// answer says "Connection: close") and after any framing error the
// connection is closed, so that leftover bytes are never read as a request.
#pragma once

#include <cpp-httplib/httplib.h>

#include "connection_hub.hpp"

namespace kavio_serve {

class FrontServer : public httplib::Server {
public:
    explicit FrontServer(const HubSettings& settings);
    ~FrontServer() override;

    ConnectionHub& hub() { return hub_; }

private:
    // httplib's accept loop calls this for each accepted socket.
    bool process_and_close_socket(socket_t sock) override;
    bool serve(Connection& connection, ConnectionStream& stream, bool last);

    ConnectionHub hub_;
};

} // namespace kavio_serve
