// The stream joiner between a backend's pieces and the host's callback.
//
// Input: one control byte, then the backend's pieces separated by NUL bytes.
//   bits 0-3  the delivery the host answers false to (1-based; 0 = never)
//   bit 4     no host callback at all
//   bit 5     the generation fails (finish is not called)
//   bit 6     the backend hands a NULL piece after its last one
//
// Checked: the host receives exactly what the backend streamed, in order, as
// soon as it forms whole characters (at most one incomplete character is
// held back); no empty deliveries; nothing after the host said stop, and the
// backend is told to stop from then on; well-formed input reaches the host as
// well-formed pieces, and a trailing truncated character only at the finish.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "stream_joiner.hpp"
#include "utf8_check.hpp"

namespace {

struct Host {
    std::vector<std::string> delivered;
    unsigned answer_false_at = 0;
    bool said_stop = false;
    bool delivered_after_stop = false;

    static bool on_token(const char* piece, void* user_data) {
        auto* host = static_cast<Host*>(user_data);
        if (host->said_stop) host->delivered_after_stop = true;
        host->delivered.emplace_back(piece);
        if (host->delivered.size() == host->answer_false_at) host->said_stop = true;
        return !host->said_stop;
    }
};

void check(bool condition) {
    if (!condition) std::abort();
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned control = data[0];
    const std::vector<std::string> pieces =
        kavio_fuzz::split_at_nul(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool with_callback = (control & 0x10u) == 0;
    const bool succeeds = (control & 0x20u) == 0;
    const bool null_piece = (control & 0x40u) != 0;

    Host host;
    host.answer_false_at = control & 0x0Fu;
    kavio::StreamJoiner joiner(with_callback ? &Host::on_token : nullptr, &host);
    kavio_TokenCallback relay = kavio::StreamJoiner::trampoline();

    std::string streamed;
    std::size_t fed = 0;
    for (const std::string& piece : pieces) {
        const bool go_on = relay(piece.c_str(), &joiner);
        streamed += piece;
        ++fed;
        check(go_on == !host.said_stop);
        if (!with_callback) continue;
        const std::string received = joined(host.delivered);
        if (!host.said_stop) {
            // Everything but an incomplete character went out already.
            check(streamed.compare(0, received.size(), received) == 0);
            check(streamed.size() - received.size() <= 3);
        }
        if (!go_on) break;  // a backend stops when told to
    }
    if (null_piece) check(!relay(nullptr, &joiner));
    if (succeeds) joiner.finish();

    if (!with_callback) return 0;
    check(!host.delivered_after_stop);
    for (const std::string& piece : host.delivered) check(!piece.empty());
    const std::string received = joined(host.delivered);
    check(streamed.compare(0, received.size(), received) == 0);
    if (succeeds && !host.said_stop) check(received == streamed);

    std::size_t valid_prefix = 0;
    if (kavio_fuzz::valid_utf8_but_truncated(streamed, &valid_prefix)) {
        // Every delivery but a finishing one is a run of whole characters.
        std::size_t end = 0;
        for (std::size_t i = 0; i < host.delivered.size(); ++i) {
            end += host.delivered[i].size();
            const bool last = i + 1 == host.delivered.size();
            if (last && succeeds && end == streamed.size() && end > valid_prefix) {
                // The finish hands over exactly the truncated character.
                check(host.delivered[i] == streamed.substr(valid_prefix));
            } else {
                check(kavio_fuzz::valid_utf8(host.delivered[i]));
            }
        }
    }
    return 0;
}
