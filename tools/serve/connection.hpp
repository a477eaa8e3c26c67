// One client connection of the server: its socket, the bytes read from it
// and not yet used, and the httplib stream a worker serves a request with.
// The stream reads those bytes first and the socket after them, waits in
// short slices so that a server shutdown ends its waits at once, and bounds
// the whole body read and each write (a client that trickles bytes cannot
// hold a worker past the deadline).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include <cpp-httplib/httplib.h>

namespace kavio_serve {

using Clock = std::chrono::steady_clock;

struct Connection {
    explicit Connection(int fd);
    ~Connection(); // closes the socket (the unread bytes are dropped)
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The bytes read ahead and not consumed.
    std::string_view unread() const { return std::string_view(buffer).substr(consumed); }
    void consume(std::size_t bytes);

    int fd;
    std::string remote_ip, local_ip;
    int remote_port = 0, local_port = 0;
    std::string buffer;       // read from the socket
    std::size_t consumed = 0; // of buffer, by requests already served
    std::size_t served = 0;   // requests answered on this connection
    Clock::time_point deadline; // of what the front waits for
    bool body_phase = false;    // the head is whole, the body is being read ahead
};

// Whether the peer is still connected (a closed connection reads as EOF).
bool socket_alive(int fd);

// Waits in slices of at most 100 ms for events on fd until deadline, giving
// up at once when stop becomes true. > 0 ready, 0 time out or stop, < 0 error.
int wait_for_socket(int fd, short events, Clock::time_point deadline, const std::atomic<bool>& stop);

class ConnectionStream final : public httplib::Stream {
public:
    // Reads end at read_deadline or when reads_stop becomes true; each write
    // waits at most write_timeout and ends when writes_stop becomes true.
    ConnectionStream(Connection& connection, Clock::time_point read_deadline, std::chrono::milliseconds write_timeout,
                     const std::atomic<bool>& reads_stop, const std::atomic<bool>& writes_stop);

    bool is_readable() const override;
    bool wait_readable() const override;
    bool wait_writable() const override;
    bool is_peer_alive() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return connection_.fd; }
    time_t duration() const override;
    const char* buffered_data(size_t& size) const override;
    void consume_buffered(size_t size) override;

private:
    Connection& connection_;
    Clock::time_point start_;
    Clock::time_point read_deadline_;
    std::chrono::milliseconds write_timeout_;
    const std::atomic<bool>& reads_stop_;
    const std::atomic<bool>& writes_stop_;
};

} // namespace kavio_serve
