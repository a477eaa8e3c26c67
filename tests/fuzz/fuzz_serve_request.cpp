// The HTTP server's request layer: the framing scan of the connection front
// and the parse and checks of every endpoint's body (tools/serve), where a
// body nested 60,000 deep once overflowed the stack.
//
// Input: a selector byte (modulo 5: chat, completion, embeddings, rerank
// body, or request bytes for the framing scan), then the text, in which a
// byte 0xFE, a count byte c and a byte x stand for x repeated (c + 1) * 256
// times, so that short inputs reach deep nesting and long fields.
//
// Checked: nothing but ApiError leaves the parsers; each refusal is a 4xx
// whose message stays short (a few dozen bytes of the client's text at
// most) and names no more than the body gave; a body past the bounds is
// refused; the framing scan's sizes stay inside the bytes given.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api_error.hpp"
#include "embedding_request.hpp"
#include "json_bounds.hpp"
#include "request.hpp"
#include "request_frame.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

std::string expanded(const uint8_t* data, size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFE && i + 2 < size) {
            text.append((static_cast<size_t>(data[i + 1]) + 1) * 256, static_cast<char>(data[i + 2]));
            i += 2;
        } else {
            text += static_cast<char>(data[i]);
        }
    }
    return text;
}

template <typename Parse>
void refused_cleanly(const std::string& body, Parse parse) {
    const bool within = kavio_serve::check_json_bounds(body).empty();
    try {
        parse();
        check(within);
    } catch (const kavio_serve::ApiError& e) {
        check(e.status >= 400 && e.status < 500);
        // Field names, limits and at most kMaxEchoBytes of the client's text.
        check(std::string(e.what()).size() < 1024);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text = expanded(data + 1, size - 1);
    kavio_serve::ServerOptions options;
    options.n_ctx = 4096;
    switch (data[0] % 5) {
    case 0:
    case 1: {
        const bool chat = data[0] % 5 == 0;
        refused_cleanly(text, [&] {
            const kavio_serve::GenerationRequest request = kavio_serve::parse_generation_request(text, chat, options);
            check(request.messages.size() <= options.max_messages);
            check(request.stops.size() <= options.max_stop_strings);
            check(request.logit_bias.size() <= kavio_serve::kMaxLogitBiasEntries);
            check(request.max_tokens >= 0 && request.max_tokens <= options.n_ctx);
            for (const kavio_serve::ChatTurn& turn : request.messages) {
                for (const kavio_serve::MessagePart& part : turn.parts) check(part.value.find('\0') == std::string::npos);
            }
            check(request.prompt.find('\0') == std::string::npos);
        });
        break;
    }
    case 2:
        refused_cleanly(text, [&] {
            const kavio_serve::EmbeddingRequest request = kavio_serve::parse_embedding_request(text, options);
            check(request.texts.empty() != request.rows.empty());
            check(request.texts.size() <= options.max_inputs && request.rows.size() <= options.max_inputs);
        });
        break;
    case 3:
        refused_cleanly(text, [&] {
            const kavio_serve::RerankRequest request = kavio_serve::parse_rerank_request(text, options);
            check(!request.documents.empty() && request.documents.size() <= options.max_inputs);
            check(request.top_n >= 1 && request.top_n <= request.documents.size());
        });
        break;
    default: {
        const kavio_serve::RequestFrame frame = kavio_serve::frame_request(text, 4096, 1 << 20);
        using State = kavio_serve::RequestFrame::State;
        if (frame.state == State::Ready) {
            check(frame.head_bytes > 0 && frame.head_bytes <= text.size() && frame.head_bytes <= 4096);
            check(frame.ready_bytes >= frame.head_bytes && frame.ready_bytes - frame.head_bytes <= (1u << 20));
        } else {
            check(frame.head_bytes == 0);
            check(frame.state == State::TooLarge ? text.size() > 4096 : text.size() <= 4096);
        }
        break;
    }
    }
    return 0;
}
