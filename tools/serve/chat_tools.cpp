// The chat call behind the HTTP interface and the protocol shapes of tool
// calls, reasoning and log-probabilities.
#include "chat_tools.hpp"

#include <cstring>
#include <vector>

#include "api_error.hpp"

namespace kavio_serve {

using nlohmann::json;

namespace {

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool present(const json& body, const char* field) { return body.contains(field) && !body[field].is_null(); }

int32_t alternatives(const json& value, const char* field) {
    if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > KAVIO_MAX_TOP_LOGPROBS) {
        throw bad_field(field, "must be a whole number from 0 to " + std::to_string(KAVIO_MAX_TOP_LOGPROBS) +
                                   ", got " + value.dump());
    }
    return static_cast<int32_t>(value.get<int64_t>());
}

void parse_tools(const json& body, GenerationRequest& request) {
    if (present(body, "tools")) {
        const json& tools = body["tools"];
        if (!tools.is_array()) throw bad_field("tools", "must be an array of tools");
        if (!tools.empty()) request.tools_json = tools.dump();
    }
    if (present(body, "tool_choice")) {
        const json& choice = body["tool_choice"];
        if (choice.is_string()) {
            const std::string word = choice.get<std::string>();
            if (word != "auto" && word != "none" && word != "required") {
                throw bad_field("tool_choice", "must be auto, none, required or a function, got '" + word + "'");
            }
            request.tool_choice = word;
        } else if (choice.is_object()) {
            request.tool_choice = choice.dump();
        } else {
            throw bad_field("tool_choice", "must be a string or an object");
        }
    }
    if (present(body, "parallel_tool_calls")) {
        if (!body["parallel_tool_calls"].is_boolean()) throw bad_field("parallel_tool_calls", "must be true or false");
        request.parallel_tool_calls = body["parallel_tool_calls"].get<bool>();
    }
}

void parse_logprobs(const json& body, GenerationRequest& request) {
    if (!request.chat) {
        // Completions: "logprobs" is the number of alternatives per token.
        if (present(body, "logprobs")) {
            request.top_logprobs = alternatives(body["logprobs"], "logprobs");
            request.logprobs = true;
        }
        return;
    }
    if (present(body, "logprobs")) {
        if (!body["logprobs"].is_boolean()) throw bad_field("logprobs", "must be true or false");
        request.logprobs = body["logprobs"].get<bool>();
    }
    if (present(body, "top_logprobs")) {
        request.top_logprobs = alternatives(body["top_logprobs"], "top_logprobs");
        if (!request.logprobs) throw bad_field("top_logprobs", "needs logprobs set to true");
    }
}

void parse_reasoning(const json& body, GenerationRequest& request) {
    request.reasoning = KAVIO_REASONING_SEPARATE;
    if (present(body, "reasoning_format")) {
        if (!body["reasoning_format"].is_string()) throw bad_field("reasoning_format", "must be a string");
        const std::string format = body["reasoning_format"].get<std::string>();
        if (format == "none") {
            request.reasoning = KAVIO_REASONING_INLINE;
        } else if (format != "auto" && format != "deepseek") {
            throw bad_field("reasoning_format", "must be none, auto or deepseek, got '" + format + "'");
        }
    }
    const bool effort_none = present(body, "reasoning_effort") && body["reasoning_effort"] == "none";
    const bool kwargs_off = present(body, "chat_template_kwargs") && body["chat_template_kwargs"].is_object() &&
                            body["chat_template_kwargs"].value("enable_thinking", true) == false;
    if (effort_none || kwargs_off) request.reasoning = KAVIO_REASONING_DISABLED;
}

// The protocol's record of one token: its text, log-probability and bytes.
json token_json(const kavio_TokenLogprob& t) {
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
        entry["top_logprobs"] = std::move(top);
        content.push_back(std::move(entry));
    }
    return {{"content", std::move(content)}, {"refusal", nullptr}};
}

// Completions: {"tokens", "token_logprobs", "top_logprobs", "text_offset"}
// with offsets in bytes from offset on.
json completion_logprobs(const kavio_TokenLogprobs* tokens, int32_t count, size_t& offset) {
    json out = {{"tokens", json::array()}, {"token_logprobs", json::array()}, {"top_logprobs", json::array()},
                {"text_offset", json::array()}};
    for (int32_t i = 0; i < count; ++i) {
        const kavio_TokenLogprob& chosen = tokens[i].chosen;
        out["tokens"].push_back(chosen.text);
        out["token_logprobs"].push_back(chosen.logprob);
        json top = json::object();
        for (int32_t j = 0; j < tokens[i].top_count; ++j) top[tokens[i].top[j].text] = tokens[i].top[j].logprob;
        out["top_logprobs"].push_back(std::move(top));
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
    const std::function<bool(const char*)>* on_piece;
};

bool forward_delta(const kavio_ChatDelta* delta, void* user_data) {
    auto& state = *static_cast<DeltaState*>(user_data);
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
        if (delta->content[0] != '\0') d["content"] = delta->content;
        if (delta->reasoning_content[0] != '\0') d["reasoning_content"] = delta->reasoning_content;
        if (delta->tool_call_index >= 0) {
            json call = {{"index", delta->tool_call_index}};
            json function = json::object();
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
    return (*state.on_piece)((dump(line) + "\n").c_str());
}

// An answer of the chat call, released with the record.
struct ChatAnswer {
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

MessagePart audio_part(const json& part, const std::string& where) {
    const json& audio = part.contains("input_audio") ? part["input_audio"] : json();
    if (!audio.is_object() || !audio.contains("data") || !audio["data"].is_string()) {
        throw bad_field(where + ".input_audio", "must be an object with base64 'data' and a 'format'");
    }
    const std::string format = audio.value("format", std::string());
    if (format != "wav" && format != "mp3") {
        throw bad_field(where + ".input_audio.format", "must be wav or mp3, got '" + format + "'");
    }
    return {"audio", "data:audio/" + format + ";base64," + audio["data"].get<std::string>()};
}

void parse_chat_extras(const json& body, GenerationRequest& request) {
    if (request.chat) {
        request.messages_json = body["messages"].dump();
        parse_tools(body, request);
        parse_reasoning(body, request);
    }
    parse_logprobs(body, request);
}

bool uses_chat_call(const GenerationRequest& request) { return request.chat || request.logprobs; }

GenerationResult run_chat_call(Slot& slot, const PreparedPrompt& prompt, const GenerationRequest& request,
                               const kavio_GenerationConfig& config, const std::function<bool(const char*)>& on_piece) {
    kavio_GenerationConfig settings = config;
    std::vector<const char*> audio;
    for (const std::string& path : prompt.audio.paths()) audio.push_back(path.c_str());
    if (!audio.empty()) {
        settings.audio_paths = audio.data();
        settings.audio_count = static_cast<int32_t>(audio.size());
    }
    kavio_ChatInput input{};
    if (request.chat) {
        input.messages = request.messages_json.c_str();
        input.tools = request.tools_json.empty() ? nullptr : request.tools_json.c_str();
        input.tool_choice = request.tool_choice.empty() ? nullptr : request.tool_choice.c_str();
    } else {
        input.prompt = prompt.text.c_str();
    }
    input.parallel_tool_calls = request.parallel_tool_calls;
    input.reasoning = request.reasoning;
    input.logprobs = request.logprobs;
    input.top_logprobs = request.top_logprobs;
    input.config = &settings;
    DeltaState state{request.chat, request.logprobs, 0, &on_piece};
    input.on_delta = forward_delta;
    input.user_data = &state;

    ChatAnswer answer;
    kavio_ChatOutput& output = answer.output;
    const bool vlm = slot.vlm != nullptr;
    const int32_t status = vlm ? kavio_vlm_chat(slot.vlm, &input, &output) : kavio_llm_chat(slot.llm, &input, &output);
    if (status != KAVIO_OK) {
        throw from_kavio(vlm ? "kavio_vlm_chat" : "kavio_llm_chat", status, request.chat ? "messages" : "prompt");
    }
    GenerationResult result;
    result.text = output.content != nullptr ? output.content : "";
    result.reasoning = output.reasoning_content != nullptr ? output.reasoning_content : "";
    for (int32_t i = 0; i < output.tool_call_count; ++i) {
        const kavio_ChatToolCall& call = output.tool_calls[i];
        result.tool_calls.push_back(
            {{"id", call.id}, {"type", "function"}, {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
    }
    if (request.logprobs) {
        size_t offset = 0;
        result.logprobs = request.chat ? chat_logprobs(output.logprobs, output.logprob_count)
                                       : completion_logprobs(output.logprobs, output.logprob_count, offset);
    }
    result.raw_text = output.generation.text != nullptr ? output.generation.text : "";
    result.prompt_tokens = output.generation.prompt_tokens;
    result.completion_tokens = output.generation.generated_tokens;
    result.finish_reason = protocol_finish_reason(output.finish_reason);
    return result;
}

std::string delta_chunks(const ResponseHead& head, const std::string& lines) {
    std::string events;
    size_t from = 0;
    while (from < lines.size()) {
        size_t end = lines.find('\n', from);
        if (end == std::string::npos) end = lines.size();
        json choice = json::parse(lines.substr(from, end - from), nullptr, false);
        if (!choice.is_discarded()) events += choice_chunk(head, std::move(choice));
        from = end + 1;
    }
    return events;
}

} // namespace kavio_serve
