#include "generation/stop_stream.hpp"

#include <algorithm>
#include <cstring>

namespace kavio {

void StopStreamState::add_stop(std::string_view stop) {
    if (!stop.empty()) stops.push_back(cleaned_utf8(stop));
}

bool StopStreamState::emit_safe(kavio_TokenCallback callback, void* user_data, bool final) {
    if (final) cleaner.drop_pending();
    if (callback == nullptr) {
        emitted = text.size();
        return true;
    }
    std::size_t safe_end = text.size();
    if (!final && !stops.empty()) {
        // A held tail never reaches into emitted text (each call holds at
        // most what it held before plus what came since), so only the
        // unsent bytes are candidates.
        const std::size_t unsent = text.size() - std::min(emitted, text.size());
        std::size_t hold = 0;
        for (const std::string& stop : stops) {
            const std::size_t longest = std::min(stop.size() - 1, unsent);
            for (std::size_t k = longest; k > hold; --k) {
                const char* tail = text.data() + text.size() - k;
                if (*tail == stop[0] && std::memcmp(tail, stop.data(), k) == 0) {
                    hold = k;
                    break;
                }
            }
        }
        safe_end = text.size() - hold;
    }
    if (emitted >= safe_end) return true;
    const std::string piece = text.substr(emitted, safe_end - emitted);
    emitted = safe_end;
    return callback(piece.c_str(), user_data);
}

bool StopStreamState::cut_at_stop() {
    std::size_t earliest = std::string::npos;
    for (const std::string& stop : stops) {
        // A match that ends inside the searched text was ruled out before.
        const std::size_t from = searched >= stop.size() ? searched - (stop.size() - 1) : 0;
        if (text.size() < from + stop.size()) continue;
        positions_searched += text.size() - from - stop.size() + 1;
        const std::size_t at = text.find(stop, from);
        if (at < earliest) earliest = at;
    }
    searched = text.size();
    if (earliest == std::string::npos) return false;
    text.resize(earliest);
    searched = text.size();
    if (emitted > text.size()) emitted = text.size();
    return true;
}

void StopStreamState::cut_back_to_emitted() {
    text.resize(emitted);
    searched = std::min(searched, text.size());
    cleaner.drop_pending();
}

}  // namespace kavio
