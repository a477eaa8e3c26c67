// The chat call behind the HTTP interface and the protocol shapes of tool
// calls, reasoning and log-probabilities.
#include "chat_tools.hpp"

#include <cstring>
#include <vector>

#include "api_error.hpp"
#include "json_fields.hpp"

namespace kavio_serve {

using nlohmann::json;

namespace {

// Runs one generation through the kavio chat entry points and shapes what comes back as protocol
// JSON. run_chat_call fills the input, passes forward_delta a DeltaState that lives on its own
// stack, and builds the result from the output struct after the call has returned. During the call
// forward_delta hands each delta to on_piece as one JSON line; delta_chunks splits such lines
// again and wraps each in a chunk event. The streamed and the final log-probabilities come from
// the same two helpers, so their shapes agree.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The protocol's record of one token: its text, log-probability and bytes.
json token_json(const kavio_TokenLogprob& t) {
    // byte_count ends the loop, not a terminator, so a token that holds a zero byte or part of a
    // multi-byte character is still listed whole.
    json bytes = json::array();
    for (int32_t i = 0; i < t.byte_count; ++i) bytes.push_back(t.bytes[i]);
    return {{"token", t.text}, {"logprob", t.logprob}, {"bytes", std::move(bytes)}};
}

// Chat: {"content": [{token, logprob, bytes, top_logprobs}], "refusal": null}.
json chat_logprobs(const kavio_TokenLogprobs* tokens, int32_t count) {
    json content = json::array();
    for (int32_t i = 0; i < count; ++i) {
        json entry = token_json(tokens[i].chosen);
        json top = json::array();
        for (int32_t j = 0; j < tokens[i].top_count; ++j) top.push_back(token_json(tokens[i].top[j]));
        // Set even when top_count is 0, so an entry without alternatives carries an empty array
        // and not a missing key.
        entry["top_logprobs"] = std::move(top);
        content.push_back(std::move(entry));
    }
    return {{"content", std::move(content)}, {"refusal", nullptr}};
}

// Completions: {"tokens", "token_logprobs", "top_logprobs", "text_offset"}
// with offsets in bytes from offset on.
json completion_logprobs(const kavio_TokenLogprobs* tokens, int32_t count, size_t& offset) {
    // The four arrays run in parallel: index i in each of them describes the same token.
    json out = {{"tokens", json::array()}, {"token_logprobs", json::array()}, {"top_logprobs", json::array()},
                {"text_offset", json::array()}};
    for (int32_t i = 0; i < count; ++i) {
        const kavio_TokenLogprob& chosen = tokens[i].chosen;
        out["tokens"].push_back(chosen.text);
        out["token_logprobs"].push_back(chosen.logprob);
        json top = json::object();
        // Keyed by token text, so alternatives with equal text share one key and the later value
        // stays.
        for (int32_t j = 0; j < tokens[i].top_count; ++j) top[tokens[i].top[j].text] = tokens[i].top[j].logprob;
        out["top_logprobs"].push_back(std::move(top));
        // Stored before it is advanced: tokens of 3 and 2 bytes starting at 0 get offsets 0 and 3,
        // and leave offset at 5 for the next delta.
        out["text_offset"].push_back(offset);
        offset += static_cast<size_t>(chosen.byte_count);
    }
    return out;
}

// What the delta callback needs.
struct DeltaState {
    bool chat;
    bool logprobs;
    size_t offset = 0;  // completions' text offset so far
    // Points at run_chat_call's parameter, so the state must not be used after that call returns.
    const std::function<bool(const char*)>* on_piece;
};

// Runs inside the chat call with the DeltaState as user_data; on_piece's answer goes back to the
// library unchanged.
bool forward_delta(const kavio_ChatDelta* delta, void* user_data) {
    auto& state = *static_cast<DeltaState*>(user_data);
    // Stays null when log-probabilities were not asked for or this delta has none; the line then
    // says "logprobs": null.
    json logprobs = nullptr;
    if (state.logprobs && delta->logprob_count > 0) {
        logprobs = state.chat ? chat_logprobs(delta->logprobs, delta->logprob_count)
                              : completion_logprobs(delta->logprobs, delta->logprob_count, state.offset);
    }
    json line;
    if (!state.chat) {
        line = {{"text", delta->content}, {"logprobs", std::move(logprobs)}};
    } else {
        json d = json::object();
        // Empty texts are left out, so a chat delta names just what it adds; with nothing to add
        // it is an empty object.
        if (delta->content[0] != '\0') d["content"] = delta->content;
        if (delta->reasoning_content[0] != '\0') d["reasoning_content"] = delta->reasoning_content;
        // A negative index marks a delta without a tool call; 0 is the first call.
        if (delta->tool_call_index >= 0) {
            json call = {{"index", delta->tool_call_index}};
            json function = json::object();
            // A name marks the piece that opens a call, and id and type go with it. Pieces without
            // a name carry just the index and more argument text, so a client joins the pieces of
            // one call by index.
            if (delta->tool_name[0] != '\0') {
                call["id"] = delta->tool_call_id;
                call["type"] = "function";
                function["name"] = delta->tool_name;
            }
            function["arguments"] = delta->tool_arguments;
            call["function"] = std::move(function);
            d["tool_calls"] = json::array({std::move(call)});
        }
        line = {{"delta", std::move(d)}, {"logprobs", std::move(logprobs)}};
    }
    // dump escapes newlines inside strings, so the one added here is the line's only raw newline,
    // which delta_chunks relies on to split. It also replaces invalid UTF-8 instead of throwing
    // through the library's callback.
    return (*state.on_piece)((dump(line) + "\n").c_str());
}

// An answer of the chat call, released with the record.
struct ChatAnswer {
    // Zeroed at the start, so the destructor reads no indeterminate pointer when the call fails
    // before filling the fields.
    kavio_ChatOutput output{};
    ~ChatAnswer() {
        kavio_free(output.content);
        kavio_free(output.reasoning_content);
        kavio_free(output.tool_calls);
        kavio_free(output.logprobs);
        kavio_free(output.generation.text);
    }
};

} // namespace

bool uses_chat_call(const GenerationRequest& request) { return request.chat || request.logprobs; }

GenerationResult run_chat_call(Slot& slot, const PreparedPrompt& prompt, const GenerationRequest& request,
                               const kavio_GenerationConfig& config, const std::function<bool(const char*)>& on_piece) {
    // The input borrows pointers into request, prompt, config and state, which all live until this
    // function returns.
    kavio_ChatInput input{};
    if (request.chat) {
        input.messages = request.messages_json.c_str();
        // An empty text is passed as a null pointer, not as an empty string for the library to
        // parse.
        input.tools = request.tools_json.empty() ? nullptr : request.tools_json.c_str();
        input.tool_choice = request.tool_choice.empty() ? nullptr : request.tool_choice.c_str();
    } else {
        input.prompt = prompt.text.c_str();
    }
    input.parallel_tool_calls = request.parallel_tool_calls;
    input.reasoning = request.reasoning;
    input.logprobs = request.logprobs;
    input.top_logprobs = request.top_logprobs;
    input.config = &config;
    DeltaState state{request.chat, request.logprobs, 0, &on_piece};
    input.on_delta = forward_delta;
    input.user_data = &state;

    // Declared before the call so that its memory is released on the throwing path too, and after
    // the result is built on the normal one.
    ChatAnswer answer;
    kavio_ChatOutput& output = answer.output;
    const bool vlm = slot.vlm != nullptr;
    const int32_t status = vlm ? kavio_vlm_chat(slot.vlm, &input, &output) : kavio_llm_chat(slot.llm, &input, &output);
    if (status != KAVIO_OK) {
        ApiError error = generation_error(vlm ? "kavio_vlm_chat" : "kavio_llm_chat", status, prompt);
        // Tools for a template that takes none: the request asks what the
        // model cannot do (a template that fails otherwise is the server's).
        if (status == KAVIO_ERROR_NOT_SUPPORTED && !request.tools_json.empty()) {
            // Keeps the message of the first error but answers 400 and names tools as the field at
            // fault.
            error = ApiError(400, error.what(), "tools", "invalid_request_error", "not_supported");
        }
        throw error;
    }
    GenerationResult result;
    // Null becomes an empty string here and below, since a std::string must not be built from a
    // null pointer.
    result.text = output.content != nullptr ? output.content : "";
    result.reasoning = output.reasoning_content != nullptr ? output.reasoning_content : "";
    for (int32_t i = 0; i < output.tool_call_count; ++i) {
        const kavio_ChatToolCall& call = output.tool_calls[i];
        // Unlike the streamed pieces, a finished call has no index: its place in the array gives
        // the order.
        result.tool_calls.push_back(
            {{"id", call.id}, {"type", "function"}, {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
    }
    if (request.logprobs) {
        // Starts again from 0, because this record covers the whole answer while state.offset has
        // already moved on with the stream.
        size_t offset = 0;
        result.logprobs = request.chat ? chat_logprobs(output.logprobs, output.logprob_count)
                                       : completion_logprobs(output.logprobs, output.logprob_count, offset);
    }
    result.raw_text = output.generation.text != nullptr ? output.generation.text : "";
    result.prompt_tokens = output.generation.prompt_tokens;
    result.completion_tokens = output.generation.generated_tokens;
    result.finish_reason = protocol_finish_reason(output.finish_reason);
    // Read from the inner generation record, not from the chat's own finish reason used above, and
    // tested for null before strcmp.
    result.stopped = output.generation.finish_reason != nullptr && std::strcmp(output.generation.finish_reason, "user") == 0;
    return result;
}

std::string delta_chunks(const ResponseHead& head, const std::string& lines) {
    std::string events;
    size_t from = 0;
    while (from < lines.size()) {
        size_t end = lines.find('\n', from);
        // A last line without a newline is taken up to the end. For "a\nb" the first end is 1,
        // then from is 2, end becomes 3, and from = 4 ends the loop.
        if (end == std::string::npos) end = lines.size();
        // Parsing without exceptions gives a discarded value for an empty or broken line, which is
        // skipped while the rest go on.
        json choice = json::parse(lines.substr(from, end - from), nullptr, false);
        if (!choice.is_discarded()) events += choice_chunk(head, std::move(choice));
        from = end + 1;
    }
    return events;
}

} // namespace kavio_serve
