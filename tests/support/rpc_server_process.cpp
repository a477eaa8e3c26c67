/*
 * Runs a server as a child process on a loopback port for as long as an object lives. The
 * constructor picks a port, forks and executes the server, then polls until a connection succeeds,
 * the child ends or the deadline passes. pid_ is set only on success, so it marks both a started
 * server and the duty to kill and reap it; a failed attempt disposes of its own child.
 */
#include "support/rpc_server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kavio_test {
namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// A port the kernel hands out as free (0 when none could be bound).
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    // Port 0 lets bind() choose, and getsockname() reads the choice back.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address = loopback(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

// waitpid() with WNOHANG returns 0 while the child runs. A true result has also reaped the child,
// so its pid must not be signalled or waited for again.
bool exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

pid_t spawn(int port, int threads) {
    // Formatted before the fork, because allocating memory is not async-signal-safe in the child
    // of a threaded process.
    const std::string port_text = std::to_string(port);
    const std::string thread_text = std::to_string(threads);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // The child: dies with the test process, prints nowhere.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
    }
    const char* argv[] = {KAVIO_RPC_SERVER_FILE, "-H", "127.0.0.1", "-p", port_text.c_str(), "-t", thread_text.c_str(), nullptr};
    ::execv(KAVIO_RPC_SERVER_FILE, const_cast<char* const*>(argv));
    ::_exit(127);
}

}  // namespace

RpcServerProcess::RpcServerProcess(int threads) {
    // A port found free may be taken before the server binds it: try again.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
        const int port = free_port();
        if (port == 0) continue;
        const pid_t pid = spawn(port, threads);
        if (pid < 0) continue;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool ready = false;
        bool gone = false;
        while (!ready && !gone && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Asked before accepts(): if another process took the port, its listener could
            // otherwise pass for this server.
            gone = exited(pid);
            ready = !gone && accepts(port);
        }
        if (ready) {
            pid_ = pid;
            endpoint_ = "127.0.0.1:" + std::to_string(port);
        } else if (!gone) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

RpcServerProcess::~RpcServerProcess() { kill(); }

void RpcServerProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Makes a second call, such as the destructor's, return early instead of signalling a pid the
    // system may have reused.
    pid_ = -1;
}

std::string unused_endpoint() { return "127.0.0.1:" + std::to_string(free_port()); }

}  // namespace kavio_test
