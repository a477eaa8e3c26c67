/*
 * Collects generated text and streams it in pieces, with emitted marking how much of text has gone
 * out. cut_at_stop must run on new text before emit_safe, which holds back only unfinished stop
 * strings and would send a complete one. A separate helper trims a broken final character.
 */
#include "stop_stream.hpp"

#include <algorithm>
#include <cstring>

namespace kavio {

bool StopStreamState::emit_safe(kavio_TokenCallback callback, void* user_data, bool final) {
    if (callback == nullptr) {
        emitted = text.size();
        return true;
    }
    std::size_t safe_end = text.size();
    if (!final && !stops.empty()) {
        std::size_t hold = 0;
        for (const std::string& stop : stops) {
            // Only proper prefixes count, and an empty stop would underflow. With stop "END" and
            // text "abcEN", k = 2 matches, so hold is 2 and only "abc" is sent.
            const std::size_t longest = std::min(stop.size() - 1, text.size());
            for (std::size_t k = longest; k > hold; --k) {
                if (std::memcmp(text.data() + text.size() - k, stop.data(), k) == 0) {
                    hold = k;
                    break;
                }
            }
        }
        safe_end = text.size() - hold;
    }
    if (emitted >= safe_end) return true;
    const std::string piece = text.substr(emitted, safe_end - emitted);
    // Advanced before the call, so a piece the callback refuses still counts as received and
    // survives cut_back_to_emitted.
    emitted = safe_end;
    return callback(piece.c_str(), user_data);
}

bool StopStreamState::cut_at_stop() {
    std::size_t earliest = std::string::npos;
    for (const std::string& stop : stops) {
        const std::size_t at = text.find(stop);
        if (at < earliest) earliest = at;
    }
    if (earliest == std::string::npos) return false;
    text.resize(earliest);
    // Without this clamp, cut_back_to_emitted would lengthen text with zero bytes.
    if (emitted > text.size()) emitted = text.size();
    return true;
}

void trim_incomplete_utf8(std::string& text) {
    if (text.empty()) return;
    std::size_t pos = text.size() - 1;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0u) == 0x80u) --pos;
    const auto lead = static_cast<unsigned char>(text[pos]);
    // Example: a text ending in E2 82 needs 3 bytes but has 2, so both are dropped.
    std::size_t need = 1;
    if ((lead & 0xE0u) == 0xC0u) {
        need = 2;
    } else if ((lead & 0xF0u) == 0xE0u) {
        need = 3;
    } else if ((lead & 0xF8u) == 0xF0u) {
        need = 4;
    }
    if (text.size() - pos < need) text.resize(pos);
}

}  // namespace kavio
