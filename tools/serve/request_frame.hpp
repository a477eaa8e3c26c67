// Where a request ends in the bytes a connection has sent so far: the head
// (request line and headers, up to the blank line) and, when the head gives a
// Content-Length the server accepts, the body. The connection front reads a
// request this far before a worker thread serves it, so that a client that
// sends slowly costs a buffer, not a thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace kavio_serve {

struct RequestFrame {
    enum class State {
        Incomplete, // more bytes are needed
        Ready,      // bytes() bytes hold what the worker needs
        TooLarge,   // the head is longer than the limit
    };
    State state = State::Incomplete;
    std::size_t head_bytes = 0; // with the blank line; 0 until the head is whole
    // Bytes to have before a worker takes the request: the head and a body
    // of an accepted Content-Length. A chunked body, one after
    // "Expect: 100-continue", and any length the server refuses anyway are
    // left to the worker (head only).
    std::size_t ready_bytes = 0;
};

// Scans unread (the bytes after the previous request). max_head: longest
// head accepted; max_body: longest body read ahead.
RequestFrame frame_request(std::string_view unread, std::size_t max_head, std::size_t max_body);

} // namespace kavio_serve
