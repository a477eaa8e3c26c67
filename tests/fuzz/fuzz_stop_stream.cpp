// The llama.cpp plugin's stop-string hold-back and cutting on the cleaned
// text (valid UTF-8, see utf8_text.hpp), driven the way its generation loop
// drives them.
//
// Input: one control byte, then NUL-separated fields: the stop strings, then
// the generated pieces.
//   bits 0-2  number of stop fields (empty ones are dropped, as the plugin does)
//   bit 3     no callback
//   bits 4-7  the delivery the callback answers false to (1-based; 0 = never)
//
// Checked: the stop strings are cleaned as kavio_fuzz::cleaned says. After
// every piece: the callback has received exactly the first `emitted` bytes
// of the text; the text holds no stop string; what is held back is exactly
// the longest tail that could still grow into a stop string. At the end: the
// text is what one cut of everything generated, cleaned, gives (or what the
// callback received, when it said stop), and it is valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "generation/stop_stream.hpp"
#include "utf8_check.hpp"

namespace {

struct Receiver {
    std::string received;
    unsigned deliveries = 0;
    unsigned answer_false_at = 0;

    static bool on_token(const char* piece, void* user_data) {
        auto* r = static_cast<Receiver*>(user_data);
        r->received += piece;
        ++r->deliveries;
        return r->deliveries != r->answer_false_at;
    }
};

void check(bool condition) {
    if (!condition) std::abort();
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The longest tail of text that is a proper prefix of some stop string.
std::size_t longest_stop_prefix_tail(const std::string& text, const std::vector<std::string>& stops) {
    std::size_t longest = 0;
    for (const std::string& stop : stops) {
        for (std::size_t k = 1; k < stop.size() && k <= text.size(); ++k) {
            if (k > longest && ends_with(text, stop.substr(0, k))) longest = k;
        }
    }
    return longest;
}

// text cut before its earliest stop string.
std::string cut_reference(const std::string& text, const std::vector<std::string>& stops,
                          bool* matched) {
    std::size_t earliest = std::string::npos;
    for (const std::string& stop : stops) earliest = std::min(earliest, text.find(stop));
    *matched = earliest != std::string::npos;
    return *matched ? text.substr(0, earliest) : text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned control = data[0];
    std::vector<std::string> fields =
        kavio_fuzz::split_at_nul(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t stop_fields = std::min<std::size_t>(control & 0x07u, fields.size());

    kavio::StopStreamState stream;
    std::vector<std::string> cleaned_stops;
    for (std::size_t i = 0; i < stop_fields; ++i) {
        stream.add_stop(fields[i]);
        if (!fields[i].empty()) cleaned_stops.push_back(kavio_fuzz::cleaned(fields[i], false));
    }
    check(stream.stops == cleaned_stops);
    Receiver receiver;
    receiver.answer_false_at = control >> 4;
    kavio_TokenCallback callback = (control & 0x08u) != 0 ? nullptr : &Receiver::on_token;

    std::string generated;  // every piece, uncut
    bool user_stop = false;
    bool stop_matched = false;
    for (std::size_t i = stop_fields; i < fields.size() && !user_stop && !stop_matched; ++i) {
        generated += fields[i];
        stream.append(fields[i]);
        stop_matched = stream.cut_at_stop();
        if (!stream.emit_safe(callback, &receiver, stop_matched)) {
            stream.cut_back_to_emitted();
            user_stop = true;
        }
        check(stream.emitted <= stream.text.size());
        if (callback != nullptr) check(receiver.received == stream.text.substr(0, stream.emitted));
        for (const std::string& stop : stream.stops) check(stream.text.find(stop) == std::string::npos);
        if (callback != nullptr && !user_stop && !stop_matched) {
            check(stream.text.size() - stream.emitted ==
                  longest_stop_prefix_tail(stream.text, stream.stops));
        }
    }
    if (!user_stop && !stop_matched && !stream.emit_safe(callback, &receiver, true)) {
        stream.cut_back_to_emitted();
        user_stop = true;
    }

    bool matched = false;
    const std::string expected = cut_reference(kavio_fuzz::cleaned(generated, true), stream.stops, &matched);
    check(matched == stop_matched);
    if (user_stop) {
        check(callback != nullptr);
        check(stream.text == receiver.received);
        check(expected.compare(0, stream.text.size(), stream.text) == 0);
    } else {
        check(stream.text == expected);
        check(stream.emitted == stream.text.size());
        if (callback != nullptr) check(receiver.received == stream.text);
    }
    check(kavio_fuzz::valid_utf8(stream.text));
    return 0;
}
