// Generated text as the llama.cpp plugin's generation loop builds it: token
// pieces of any bytes (NUL and ill-formed UTF-8 included) appended to the
// stream state, stop strings cut, text streamed to a callback.
//
// Input: one control byte, then the stop strings, each ended by a NUL, then
// the pieces, each one length byte and that many bytes.
//   bits 0-1  number of stop strings
//   bits 2-5  the delivery the callback answers false to (1-based; 0 = never)
//
// Checked: every delivery and the final text are valid UTF-8 without NUL;
// the deliveries add up to exactly the final text; without a stop from the
// callback, the final text is everything generated under the cleaning rule
// (kavio_fuzz::cleaned), cut at the earliest stop string.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "generation/stop_stream.hpp"
#include "utf8_check.hpp"

namespace {

struct Receiver {
    std::vector<std::string> deliveries;
    unsigned answer_false_at = 0;

    static bool on_token(const char* piece, void* user_data) {
        auto* r = static_cast<Receiver*>(user_data);
        r->deliveries.emplace_back(piece);
        return r->deliveries.size() != r->answer_false_at;
    }
};

void check(bool condition) {
    if (!condition) std::abort();
}

bool clean(const std::string& text) {
    return kavio_fuzz::valid_utf8(text) && text.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned control = data[0];
    std::size_t at = 1;
    kavio::StopStreamState stream;
    for (unsigned i = 0; i < (control & 0x03u) && at < size; ++i) {
        std::string stop;
        while (at < size && data[at] != 0) stop += static_cast<char>(data[at++]);
        ++at;  // the NUL
        stream.add_stop(stop);
    }
    std::vector<std::string> pieces;
    while (at < size) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        pieces.emplace_back(reinterpret_cast<const char*>(data + at + 1), length);
        at += 1 + length;
    }

    Receiver receiver;
    receiver.answer_false_at = (control >> 2) & 0x0Fu;
    std::string generated;
    bool user_stop = false;
    bool stopped = false;
    for (const std::string& piece : pieces) {
        generated += piece;
        stream.append(piece);
        stopped = stream.cut_at_stop();
        if (!stream.emit_safe(&Receiver::on_token, &receiver, stopped)) {
            stream.cut_back_to_emitted();
            user_stop = true;
        }
        if (stopped || user_stop) break;
    }
    if (!stopped && !user_stop && !stream.emit_safe(&Receiver::on_token, &receiver, true)) {
        stream.cut_back_to_emitted();
        user_stop = true;
    }

    std::string streamed;
    for (const std::string& piece : receiver.deliveries) {
        check(clean(piece));
        streamed += piece;
    }
    check(clean(stream.text));
    check(streamed == stream.text);
    if (!user_stop) {
        std::string expected = kavio_fuzz::cleaned(generated, true);
        std::size_t earliest = std::string::npos;
        for (const std::string& stop : stream.stops) earliest = std::min(earliest, expected.find(stop));
        if (earliest != std::string::npos) expected.resize(earliest);
        check(stream.text == expected);
    }
    return 0;
}
