// Streaming generated text to a token callback while holding back whatever
// could still turn into a stop string, and the cuts that keep the streamed
// text and the returned text in agreement.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kavio/kavio.h"

namespace kavio {

struct StopStreamState {
    std::vector<std::string> stops;  // non-empty stop strings, request order
    std::string text;                // generated so far, cut at a matched stop
    std::size_t emitted = 0;         // leading bytes of text the callback has received

    // Hands the text that can no longer become a stop string to the callback
    // (everything when final). False only when the callback returned false.
    bool emit_safe(kavio_TokenCallback callback, void* user_data, bool final);

    // Cuts text at the earliest stop string; true when one matched.
    bool cut_at_stop();

    // After a callback said stop: drops what it has not received.
    void cut_back_to_emitted() { text.resize(emitted); }
};

// Drops a trailing incomplete UTF-8 sequence.
void trim_incomplete_utf8(std::string& text);

}  // namespace kavio
