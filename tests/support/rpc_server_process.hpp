// A kavio-rpc-server process on 127.0.0.1 for the tests and the benchmark of
// devices on RPC servers: started on a free port, ready once it accepts a
// connection, and killed when the object dies (or when its parent dies
// first). The user defines KAVIO_RPC_SERVER_FILE, the server's path.
#pragma once

#include <sys/types.h>

#include <string>

namespace kavio_test {

class RpcServerProcess {
public:
    // Starts the server with `threads` CPU threads and waits (at most ~20 s)
    // until it accepts connections; started() tells whether it did.
    explicit RpcServerProcess(int threads = 1);
    ~RpcServerProcess();
    RpcServerProcess(const RpcServerProcess&) = delete;
    RpcServerProcess& operator=(const RpcServerProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // "127.0.0.1:PORT"
    const std::string& endpoint() const { return endpoint_; }
    // Kills the server with SIGKILL and reaps it; safe to call twice.
    void kill();

private:
    pid_t pid_ = -1;
    std::string endpoint_;
};

// "127.0.0.1:PORT" for a port on which nothing listens (bound, then released).
std::string unused_endpoint();

}  // namespace kavio_test
