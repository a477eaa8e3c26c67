// Response bodies and stream chunks as the protocol shapes them.
#include "responses.hpp"

#include <atomic>
#include <chrono>
#include <random>

#include <nlohmann/json.hpp>

namespace kavio_serve {

using nlohmann::json;

namespace {

// Bytes that are not valid UTF-8 become the replacement character; with the default handler dump()
// would throw on them. The indent of -1 keeps the JSON on one line, which sse_event relies on.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json usage_of(const GenerationResult& result) {
    return {{"prompt_tokens", result.prompt_tokens},
            {"completion_tokens", result.completion_tokens},
            {"total_tokens", result.prompt_tokens + result.completion_tokens}};
}

json chunk_base(const ResponseHead& head) {
    json chunk = {{"id", head.id},
                  {"object", head.chat ? "chat.completion.chunk" : "text_completion"},
                  {"created", head.created},
                  {"model", head.model}};
    // The null is a placeholder that usage_chunk overwrites with the real counts.
    if (head.include_usage) chunk["usage"] = nullptr;
    return chunk;
}

json choice(const ResponseHead& head, const std::string& piece, const json& finish, bool role) {
    if (head.chat) {
        // Starts as an empty object because a default json is null: the finish chunk has neither
        // role nor text and must still send "delta": {}.
        json delta = json::object();
        if (role) delta["role"] = "assistant";
        // The role chunk carries content even though it is empty; otherwise an empty piece adds no
        // content key. The completions shape below ignores role and has its text field in every
        // case.
        if (role || !piece.empty()) delta["content"] = piece;
        return {{"index", 0}, {"delta", delta}, {"logprobs", nullptr}, {"finish_reason", finish}};
    }
    return {{"index", 0}, {"text", piece}, {"logprobs", nullptr}, {"finish_reason", finish}};
}

} // namespace

ResponseHead make_head(bool chat, const std::string& model, bool include_usage) {
    // The counter gives concurrent callers different values, and the odd multiplier maps different
    // values to different seeds. The salt is drawn once per process, so ids differ between runs
    // too.
    static std::atomic<uint64_t> counter{0};
    static const uint64_t salt = std::random_device{}();
    std::mt19937_64 mix(salt ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull));
    // 16 + 8 hex digits and the terminating NUL make 25. The second number is masked to 32 bits so
    // that it cannot need more than its 8 digits.
    char hex[25];
    std::snprintf(hex, sizeof hex, "%016llx%08llx", static_cast<unsigned long long>(mix()),
                  static_cast<unsigned long long>(mix() & 0xFFFFFFFFull));
    ResponseHead head;
    head.chat = chat;
    head.id = std::string(chat ? "chatcmpl-" : "cmpl-") + hex;
    head.created = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    head.model = model;
    head.include_usage = include_usage;
    return head;
}

std::string complete_body(const ResponseHead& head, const GenerationResult& result) {
    json choice_json;
    if (head.chat) {
        json message = {{"role", "assistant"}, {"content", result.text}};
        if (!result.reasoning.empty()) message["reasoning_content"] = result.reasoning;
        if (!result.tool_calls.empty()) {
            message["tool_calls"] = result.tool_calls;
            // An answer made of tool calls alone has null content, not an empty string; text next
            // to the calls is kept.
            if (result.text.empty()) message["content"] = nullptr;
        }
        choice_json = {{"index", 0},
                       {"message", std::move(message)},
                       {"logprobs", result.logprobs},
                       {"finish_reason", result.finish_reason}};
    } else {
        choice_json = {{"index", 0}, {"text", result.text}, {"logprobs", result.logprobs},
                       {"finish_reason", result.finish_reason}};
    }
    const json body = {{"id", head.id},
                       {"object", head.chat ? "chat.completion" : "text_completion"},
                       {"created", head.created},
                       {"model", head.model},
                       {"choices", json::array({choice_json})},
                       {"usage", usage_of(result)}};
    return dump(body);
}

// The blank line ends the event, so json_text must not contain a raw newline. Newlines inside
// strings are escaped by dump().
std::string sse_event(const std::string& json_text) { return "data: " + json_text + "\n\n"; }

std::string role_chunk(const ResponseHead& head) {
    json chunk = chunk_base(head);
    chunk["choices"] = json::array({choice(head, "", nullptr, true)});
    return sse_event(dump(chunk));
}

std::string piece_chunk(const ResponseHead& head, const std::string& piece) {
    json chunk = chunk_base(head);
    chunk["choices"] = json::array({choice(head, piece, nullptr, false)});
    return sse_event(dump(chunk));
}

// Takes the choice by value, so the edits stay local. A finish_reason the caller has set is kept,
// while index is overwritten with 0. The parameter hides the helper choice() in this body.
std::string choice_chunk(const ResponseHead& head, json choice) {
    choice["index"] = 0;
    if (!choice.contains("finish_reason")) choice["finish_reason"] = nullptr;
    json chunk = chunk_base(head);
    chunk["choices"] = json::array({std::move(choice)});
    return sse_event(dump(chunk));
}

std::string finish_chunk(const ResponseHead& head, const std::string& finish_reason) {
    json chunk = chunk_base(head);
    chunk["choices"] = json::array({choice(head, "", finish_reason, false)});
    return sse_event(dump(chunk));
}

std::string usage_chunk(const ResponseHead& head, const GenerationResult& result) {
    json chunk = chunk_base(head);
    chunk["choices"] = json::array();
    // Set whether or not include_usage is on, so the caller decides if this chunk is sent. With 12
    // prompt and 30 completion tokens the total is 42.
    chunk["usage"] = usage_of(result);
    return sse_event(dump(chunk));
}

std::string done_event() { return "data: [DONE]\n\n"; }

} // namespace kavio_serve
