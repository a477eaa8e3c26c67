#include "generation/utf8_text.hpp"

#include <cstddef>

namespace kavio {
namespace {

// What a lead byte announces: the length of its character (0 when the byte
// cannot start one) and the range its second byte must lie in (the ranges
// that rule out overlong forms, surrogates and values above U+10FFFF).
struct Lead {
    std::size_t length;
    unsigned char low;
    unsigned char high;
};

Lead lead_of(unsigned char byte) noexcept {
    if (byte < 0x80u) return {1, 0, 0};
    if (byte >= 0xC2u && byte <= 0xDFu) return {2, 0x80u, 0xBFu};
    if (byte == 0xE0u) return {3, 0xA0u, 0xBFu};
    if (byte == 0xEDu) return {3, 0x80u, 0x9Fu};
    if (byte >= 0xE1u && byte <= 0xEFu) return {3, 0x80u, 0xBFu};
    if (byte == 0xF0u) return {4, 0x90u, 0xBFu};
    if (byte >= 0xF1u && byte <= 0xF3u) return {4, 0x80u, 0xBFu};
    if (byte == 0xF4u) return {4, 0x80u, 0x8Fu};
    return {0, 0, 0};
}

}  // namespace

void Utf8Cleaner::append(std::string_view bytes, std::string& out) {
    std::string joined;
    std::string_view data = bytes;
    if (!pending_.empty()) {
        joined = pending_;
        joined.append(bytes);
        data = joined;
        pending_.clear();
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
    std::size_t at = 0;
    while (at < data.size()) {
        if (byte(at) < 0x80u) {
            std::size_t end = at;
            while (end < data.size() && byte(end) < 0x80u && byte(end) != 0) ++end;
            out.append(data.substr(at, end - at));
            if (end < data.size() && byte(end) == 0) ++end;  // NUL: dropped
            at = end;
            continue;
        }
        const Lead lead = lead_of(byte(at));
        if (lead.length == 0) {
            out.append(kReplacementCharacter);
            ++at;
            continue;
        }
        std::size_t n = 1;  // bytes of data[at..] that fit the announced character
        while (n < lead.length && at + n < data.size()) {
            const unsigned char low = n == 1 ? lead.low : 0x80u;
            const unsigned char high = n == 1 ? lead.high : 0xBFu;
            if (byte(at + n) < low || byte(at + n) > high) break;
            ++n;
        }
        if (n == lead.length) {
            out.append(data.substr(at, n));
        } else if (at + n == data.size()) {
            pending_.assign(data.substr(at));  // may still complete
        } else {
            out.append(kReplacementCharacter);  // the byte at at + n starts afresh
        }
        at += n;
    }
}

std::string cleaned_utf8(std::string_view text) {
    Utf8Cleaner cleaner;
    std::string out;
    cleaner.append(text, out);
    if (!cleaner.pending().empty()) out.append(kReplacementCharacter);
    return out;
}

}  // namespace kavio
