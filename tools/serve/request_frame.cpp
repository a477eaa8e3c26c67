// Finds the end of a request head and reads its framing headers.
#include "request_frame.hpp"

#include <cctype>
#include <cstdint>

namespace kavio_serve {

namespace {

// Only text is folded to lower case, so lower must already be written in lower case or it can
// never match. The cast matters because std::tolower is undefined for negative char values, which
// header bytes above 127 can be.
bool equals_lower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
    }
    return true;
}

// Strips '\r' at the end as well as blanks, because frame_request splits lines on '\n' alone and
// leaves the '\r' of "\r\n" on each value.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

bool contains_lower(std::string_view text, std::string_view lower) {
    if (lower.size() > text.size()) return false;
    for (std::size_t i = 0; i + lower.size() <= text.size(); ++i) {
        if (equals_lower(text.substr(i, lower.size()), lower)) return true;
    }
    return false;
}

} // namespace

RequestFrame frame_request(std::string_view unread, std::size_t max_head, std::size_t max_body) {
    RequestFrame frame;
    // The head ends at the first empty line ("\r\n\r\n", or "\n\n" from a
    // sloppy client, which the parser then refuses).
    std::size_t end = std::string_view::npos;
    // The scan starts at the first byte on each call, as no state is kept between calls. The bound
    // of max_head + 4 caps that work and still finds a blank line just past the limit, which the
    // check on end then refuses.
    for (std::size_t i = 0; i + 1 < unread.size() && i < max_head + 4; ++i) {
        if (unread[i] != '\n') continue;
        if (unread[i + 1] == '\n') {
            end = i + 2;
            break;
        }
        if (unread[i + 1] == '\r' && i + 2 < unread.size() && unread[i + 2] == '\n') {
            end = i + 3;
            break;
        }
    }
    // No blank line yet: up to max_head bytes the head may still become whole, so the state stays
    // Incomplete. With more bytes than that, no head within the limit is possible.
    if (end == std::string_view::npos) {
        if (unread.size() > max_head) frame.state = RequestFrame::State::TooLarge;
        return frame;
    }
    if (end > max_head) {
        frame.state = RequestFrame::State::TooLarge;
        return frame;
    }
    frame.head_bytes = end;
    // Head only is the default; just the last check below can raise ready_bytes.
    frame.ready_bytes = end;
    frame.state = RequestFrame::State::Ready;
    // The framing headers; anything odd leaves the body to the worker, where
    // the HTTP parser answers it.
    int lengths = 0;
    bool length_ok = false;
    uint64_t length = 0;
    bool other_framing = false;
    std::size_t line_start = unread.find('\n') + 1; // after the request line
    while (line_start < end) {
        std::size_t line_end = unread.find('\n', line_start);
        if (line_end == std::string_view::npos || line_end > end) line_end = end;
        const std::string_view line = unread.substr(line_start, line_end - line_start);
        line_start = line_end + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trimmed(line.substr(0, colon));
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (equals_lower(name, "content-length")) {
            // Counted so that a repeated Content-Length, even with equal values, fails the lengths
            // == 1 test and leaves the body unread here.
            ++lengths;
            // 19 digits at most: 9999999999999999999 is still below 2^64, so the sum below cannot
            // overflow.
            length_ok = !value.empty() && value.size() <= 19;
            length = 0;
            for (const char c : value) {
                if (c < '0' || c > '9') length_ok = false;
                if (length_ok) length = length * 10 + static_cast<uint64_t>(c - '0');
            }
        } else if (equals_lower(name, "transfer-encoding") ||
                   (equals_lower(name, "expect") && contains_lower(value, "100-continue"))) {
            other_framing = true;
        }
    }
    // With a 120-byte head and "Content-Length: 30", ready_bytes becomes 150. If any condition
    // fails it stays 120.
    if (lengths == 1 && length_ok && !other_framing && length <= max_body) {
        frame.ready_bytes = end + static_cast<std::size_t>(length);
    }
    return frame;
}

} // namespace kavio_serve
