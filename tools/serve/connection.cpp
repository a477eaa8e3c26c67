// A connection's socket and read-ahead bytes, and the stream over them.
#include "connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kavio_serve {

namespace {

// Owns a client socket together with the bytes read ahead from it, and presents both to httplib as
// one stream. ConnectionStream takes buffered bytes first and turns to the socket when none are
// left; consume moves the position in the buffer and frees it when used up. Waits on the socket go
// through wait_for_socket, which polls in short slices to notice a stop flag. The stream holds
// references to the connection and the flags, so these must outlive it.
void address_of(const sockaddr_storage& address, std::string& ip, int& port) {
    // Stays empty for another address family, which gives an empty ip and leaves port as the
    // caller set it.
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

} // namespace

Connection::Connection(int fd_) : fd(fd_) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) address_of(address, remote_ip, remote_port);
    // The call above overwrote length with the size of the address it found, so it is set back to
    // the full capacity.
    length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) address_of(address, local_ip, local_port);
}

Connection::~Connection() {
    if (fd < 0) return;
    // Shut the sending side first so that what was written reaches the peer
    // before the close; read off what the peer had sent so the close does not
    // reset the connection under the last answer.
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    // At most 16 reads of 4096 bytes, 65536 in all, and none of them waits, so a peer that keeps
    // sending cannot hold up the close.
    for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd);
}

void Connection::consume(std::size_t bytes) {
    // Just the position moves while bytes remain: with 100 buffered, consuming 40 leaves 60
    // unread, and consuming those 60 empties the buffer.
    consumed += bytes;
    if (consumed >= buffer.size()) {
        // All used: give a large buffer (a body read ahead) back at once.
        if (buffer.capacity() > (64u << 10)) {
            // clear would keep the capacity; the swap hands the memory to a temporary that frees
            // it.
            std::string().swap(buffer);
        } else {
            buffer.clear();
        }
        consumed = 0;
    }
}

bool socket_alive(int fd) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0) return false;
    // Nothing to read and no hang-up reported: the peer is idle but connected.
    if (ready == 0) return true;
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) return false;
    char byte;
    // Peeking leaves the byte for the next real read. A result of 0 is the peer's end of stream,
    // while unread data counts as alive.
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

int wait_for_socket(int fd, short events, Clock::time_point deadline, const std::atomic<bool>& stop) {
    for (;;) {
        if (stop.load()) return 0;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast drops fractions, so less than one millisecond left already counts as timed out.
        if (left.count() <= 0) return 0;
        pollfd p{fd, events, 0};
        // With 250 ms left the waits are 100, 100 and 50 ms, and stop is looked at before each.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
        if (ready < 0 && errno == EINTR) continue;
        // 0 means that the slice ran out, so the loop checks stop and the deadline again.
        if (ready != 0) return ready;
    }
}

ConnectionStream::ConnectionStream(Connection& connection, Clock::time_point read_deadline,
                                   std::chrono::milliseconds write_timeout, const std::atomic<bool>& reads_stop,
                                   const std::atomic<bool>& writes_stop)
    : connection_(connection), start_(Clock::now()), read_deadline_(read_deadline), write_timeout_(write_timeout),
      reads_stop_(reads_stop), writes_stop_(writes_stop) {}

bool ConnectionStream::is_readable() const { return !connection_.unread().empty(); }

bool ConnectionStream::wait_readable() const {
    return is_readable() || wait_for_socket(connection_.fd, POLLIN, read_deadline_, reads_stop_) > 0;
}

bool ConnectionStream::wait_writable() const {
    // Each write gets a new deadline, whereas reads share the one fixed at construction.
    return wait_for_socket(connection_.fd, POLLOUT, Clock::now() + write_timeout_, writes_stop_) > 0;
}

bool ConnectionStream::is_peer_alive() const { return socket_alive(connection_.fd); }

ssize_t ConnectionStream::read(char* ptr, size_t size) {
    const std::string_view unread = connection_.unread();
    if (!unread.empty()) {
        const size_t n = std::min(size, unread.size());
        std::memcpy(ptr, unread.data(), n);
        // Must follow the copy: consume may free the memory that unread points into.
        connection_.consume(n);
        return static_cast<ssize_t>(n);
    }
    if (wait_for_socket(connection_.fd, POLLIN, read_deadline_, reads_stop_) <= 0) {
        error_ = httplib::Error::Timeout;
        return -1;
    }
    for (;;) {
        const ssize_t n = ::recv(connection_.fd, ptr, size, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // Returning 0 is the normal end of the stream; the error records that the peer closed it.
        if (n == 0) error_ = httplib::Error::ConnectionClosed;
        if (n < 0) error_ = httplib::Error::Read;
        return n;
    }
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
    if (!wait_writable()) {
        error_ = httplib::Error::Write;
        return -1;
    }
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the process. The count returned may be less than size.
        const ssize_t n = ::send(connection_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0; // nothing went: the caller tries again
        return n;
    }
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    ip = connection_.remote_ip;
    port = connection_.remote_port;
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    ip = connection_.local_ip;
    port = connection_.local_port;
}

time_t ConnectionStream::duration() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
}

const char* ConnectionStream::buffered_data(size_t& size) const {
    const std::string_view unread = connection_.unread();
    size = unread.size();
    // Points into the connection's buffer, so it holds until bytes are consumed or the buffer
    // changes.
    return size == 0 ? nullptr : unread.data();
}

void ConnectionStream::consume_buffered(size_t size) { connection_.consume(size); }

} // namespace kavio_serve
