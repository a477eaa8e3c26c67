/*
 * Buffers a backend's text pieces and cuts them at UTF-8 character boundaries. The trampoline
 * turns its user data back into the joiner and calls consume(), which appends the piece, takes the
 * complete prefix and passes it to the host. finish() flushes the remainder unless the host has
 * asked to stop.
 */
#include "stream_joiner.hpp"

namespace kavio {
namespace {

bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0u) == 0x80u; }

std::size_t announced_length(unsigned char byte) noexcept {
    if ((byte & 0x80u) == 0x00u) return 1;
    if ((byte & 0xE0u) == 0xC0u) return 2;
    if ((byte & 0xF0u) == 0xE0u) return 3;
    if ((byte & 0xF8u) == 0xF0u) return 4;
    // A stray continuation or invalid lead byte counts as one whole character, so it is not held
    // back waiting for more.
    return 1;
}

bool joiner_trampoline(const char* piece, void* user_data) {
    if (user_data == nullptr) return false;
    return static_cast<StreamJoiner*>(user_data)->consume(piece);
}

}  // namespace

kavio_TokenCallback StreamJoiner::trampoline() noexcept { return &joiner_trampoline; }

bool StreamJoiner::consume(const char* piece) {
    if (piece == nullptr) return false;
    pending.append(piece);
    std::string complete = take_complete_prefix();
    if (!complete.empty() && callback != nullptr) {
        const bool go_on = callback(complete.c_str(), user_data);
        stopped = !go_on;
        return go_on;
    }
    // Nothing was delivered, so the host's last answer still holds.
    return !stopped;
}

std::string StreamJoiner::take_complete_prefix() {
    if (pending.empty()) return {};
    std::size_t pos = pending.size() - 1;
    while (pos > 0 && is_continuation(static_cast<unsigned char>(pending[pos]))) --pos;
    // Only the last character can be incomplete. For 'a' E2 82, pos is 1, 3 bytes are needed and 2
    // are there: "a" goes out and E2 82 waits. When AC follows, all three bytes go out.
    const std::size_t need = announced_length(static_cast<unsigned char>(pending[pos]));
    if (pending.size() - pos >= need) {
        std::string all;
        all.swap(pending);
        return all;
    }
    std::string head = pending.substr(0, pos);
    pending.erase(0, pos);
    return head;
}

void StreamJoiner::finish() {
    // An incomplete tail is delivered as it is, but not to a host that has stopped.
    if (pending.empty() || callback == nullptr || stopped) return;
    std::string rest;
    rest.swap(pending);
    callback(rest.c_str(), user_data);
}

}  // namespace kavio
