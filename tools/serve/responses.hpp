// The protocol's response bodies for generation: whole answers
// (chat.completion, text_completion) and the server-sent-event chunks of a
// streamed one (chat.completion.chunk, text_completion).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "generation.hpp"

namespace kavio_serve {

// Fields every response of one request shares.
struct ResponseHead {
    bool chat = false;
    std::string id;    // "chatcmpl-..." or "cmpl-..."
    int64_t created = 0; // Unix seconds
    std::string model;
    bool include_usage = false; // streamed: "usage": null on each chunk, then a usage chunk
};

// A fresh head: id with the kind's prefix and random hex, the current time.
ResponseHead make_head(bool chat, const std::string& model, bool include_usage);

// The whole answer.
std::string complete_body(const ResponseHead& head, const GenerationResult& result);

// One "data: ...\n\n" event of a streamed answer.
std::string sse_event(const std::string& json_text);
// The first chunk of a chat stream: the assistant role with empty content.
std::string role_chunk(const ResponseHead& head);
// A chunk with one piece of text.
std::string piece_chunk(const ResponseHead& head, const std::string& piece);
// A chunk with one choice (its index and finish reason set here).
std::string choice_chunk(const ResponseHead& head, nlohmann::json choice);
// The chunk with the finish reason.
std::string finish_chunk(const ResponseHead& head, const std::string& finish_reason);
// The usage chunk (empty choices).
std::string usage_chunk(const ResponseHead& head, const GenerationResult& result);
// "data: [DONE]\n\n".
std::string done_event();

} // namespace kavio_serve
