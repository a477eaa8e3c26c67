// The chat call behind the HTTP interface and the protocol shapes of tool
// calls, reasoning and log-probabilities.
#include "chat_tools.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "api_error.hpp"
#include "json_fields.hpp"

namespace kavio_serve {

using nlohmann::json;

namespace {

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

int32_t alternatives(const json& value, const char* field_name) {
    if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > KAVIO_MAX_TOP_LOGPROBS) {
        throw bad_field(field_name, "must be a whole number from 0 to " + std::to_string(KAVIO_MAX_TOP_LOGPROBS) +
                                        ", got " + brief(value));
    }
    return static_cast<int32_t>(value.get<int64_t>());
}

// The function name of a tool or a tool_choice object ({"function": {"name"}}).
std::string function_name(const json& holder, const std::string& where) {
    const json* function = holder.is_object() ? field(holder, "function") : nullptr;
    const json* name = function != nullptr && function->is_object() ? field(*function, "name") : nullptr;
    if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty()) {
        throw bad_field(where, "must be an object with a 'function' that has a 'name'");
    }
    const std::string text = text_of(*name, where + ".function.name");
    if (text.size() > kMaxToolNameBytes) {
        throw bad_field(where + ".function.name", "has " + std::to_string(text.size()) + " bytes; at most " +
                                                      std::to_string(kMaxToolNameBytes) + " are allowed");
    }
    return text;
}

void parse_tools(const json& body, GenerationRequest& request) {
    std::vector<std::string> names;
    if (const json* tools = field(body, "tools"); tools != nullptr) {
        if (!tools->is_array()) throw bad_field("tools", "must be an array of tools, got " + brief(*tools));
        if (tools->size() > kMaxTools) {
            throw bad_field("tools", "has " + std::to_string(tools->size()) + " entries; at most " +
                                         std::to_string(kMaxTools) + " are allowed");
        }
        for (size_t i = 0; i < tools->size(); ++i) {
            const std::string where = "tools[" + std::to_string(i) + "]";
            const json& tool = (*tools)[i];
            const json* type = tool.is_object() ? field(tool, "type") : nullptr;
            if (type != nullptr && *type != "function") {
                throw bad_field(where + ".type", "must be function, got " + brief(*type));
            }
            names.push_back(function_name(tool, where));
        }
        // The schemas' sizes are the chat call's to bound (it names the limit).
        if (!tools->empty()) {
            json typed = *tools;
            for (json& tool : typed) tool["type"] = "function";
            request.tools_json = dump(typed);
        }
    }
    if (const json* choice = field(body, "tool_choice"); choice != nullptr) {
        if (choice->is_string()) {
            const std::string& word = choice->get_ref<const std::string&>();
            if (word != "auto" && word != "none" && word != "required") {
                throw bad_field("tool_choice", "must be auto, none, required or a function, got " + brief(*choice));
            }
            request.tool_choice = word;
        } else if (choice->is_object()) {
            const std::string name = function_name(*choice, "tool_choice");
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                throw bad_field("tool_choice", "names the function " + brief_text(name) + ", which is not in tools");
            }
            request.tool_choice = dump(json{{"type", "function"}, {"function", {{"name", name}}}});
        } else {
            throw bad_field("tool_choice", "must be a string or an object, got " + brief(*choice));
        }
        if (request.tools_json.empty() && request.tool_choice != "auto" && request.tool_choice != "none") {
            throw bad_field("tool_choice", "asks for a call, but the request has no tools");
        }
    }
    if (const json* parallel = field(body, "parallel_tool_calls"); parallel != nullptr) {
        if (!parallel->is_boolean()) throw bad_field("parallel_tool_calls", "must be true or false, got " + brief(*parallel));
        request.parallel_tool_calls = parallel->get<bool>();
    }
}

void parse_logprobs(const json& body, GenerationRequest& request) {
    const json* logprobs = field(body, "logprobs");
    if (!request.chat) {
        // Completions: "logprobs" is the number of alternatives per token.
        if (logprobs != nullptr) {
            request.top_logprobs = alternatives(*logprobs, "logprobs");
            request.logprobs = true;
        }
        return;
    }
    if (logprobs != nullptr) {
        if (!logprobs->is_boolean()) throw bad_field("logprobs", "must be true or false, got " + brief(*logprobs));
        request.logprobs = logprobs->get<bool>();
    }
    if (const json* top = field(body, "top_logprobs"); top != nullptr) {
        request.top_logprobs = alternatives(*top, "top_logprobs");
        if (!request.logprobs) throw bad_field("top_logprobs", "needs logprobs set to true");
    }
}

void parse_reasoning(const json& body, GenerationRequest& request) {
    request.reasoning = KAVIO_REASONING_SEPARATE;
    if (const json* format = field(body, "reasoning_format"); format != nullptr) {
        if (!format->is_string()) throw bad_field("reasoning_format", "must be a string, got " + brief(*format));
        const std::string& name = format->get_ref<const std::string&>();
        if (name == "none") {
            request.reasoning = KAVIO_REASONING_INLINE;
        } else if (name != "auto" && name != "deepseek") {
            throw bad_field("reasoning_format", "must be none, auto or deepseek, got " + brief(*format));
        }
    }
    const json* effort = field(body, "reasoning_effort");
    if (effort != nullptr && !effort->is_string()) {
        throw bad_field("reasoning_effort", "must be a string, got " + brief(*effort));
    }
    const json* kwargs = field(body, "chat_template_kwargs");
    if (kwargs != nullptr && !kwargs->is_object()) {
        throw bad_field("chat_template_kwargs", "must be an object, got " + brief(*kwargs));
    }
    const json* thinking = kwargs != nullptr ? field(*kwargs, "enable_thinking") : nullptr;
    if (thinking != nullptr && !thinking->is_boolean()) {
        throw bad_field("chat_template_kwargs.enable_thinking", "must be true or false, got " + brief(*thinking));
    }
    if ((effort != nullptr && *effort == "none") || (thinking != nullptr && !thinking->get<bool>())) {
        request.reasoning = KAVIO_REASONING_DISABLED;
    }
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
    const json* audio = field(part, "input_audio");
    const json* data = audio != nullptr && audio->is_object() ? field(*audio, "data") : nullptr;
    if (data == nullptr || !data->is_string()) {
        throw bad_field(where + ".input_audio", "must be an object with base64 'data' and a 'format'");
    }
    const json* format = field(*audio, "format");
    if (format == nullptr || (*format != "wav" && *format != "mp3")) {
        throw bad_field(where + ".input_audio.format",
                        "must be wav or mp3, got " + (format != nullptr ? brief(*format) : std::string("nothing")));
    }
    return {"audio", "data:audio/" + format->get<std::string>() + ";base64," + data->get<std::string>(),
            where + ".input_audio.data"};
}

// The messages as the chat call takes them: as sent, but each image or
// audio part only by its type (the files go by the generation's media
// paths, in order), so that media data never counts against the bound of
// the messages' text.
json messages_without_media(const json& messages) {
    json out = json::array();
    for (const json& message : messages) {
        const json* content = field(message, "content");
        if (content == nullptr || !content->is_array()) {
            out.push_back(message);
            continue;
        }
        json copy = json::object();
        for (const auto& [key, value] : message.items()) {
            if (key != "content") copy[key] = value;
        }
        json parts = json::array();
        for (const json& part : *content) {
            const json* type = field(part, "type");
            const bool media = type != nullptr && (*type == "image_url" || *type == "input_audio");
            parts.push_back(media ? json{{"type", *type}} : part);
        }
        copy["content"] = std::move(parts);
        out.push_back(std::move(copy));
    }
    return out;
}

void parse_chat_extras(const json& body, GenerationRequest& request) {
    if (request.chat) {
        // The body passed its depth bound, so the dump recurses only so far.
        request.messages_json = dump(messages_without_media(body["messages"]));
        parse_tools(body, request);
        parse_reasoning(body, request);
    }
    parse_logprobs(body, request);
}

bool uses_chat_call(const GenerationRequest& request) { return request.chat || request.logprobs; }

GenerationResult run_chat_call(Slot& slot, const PreparedPrompt& prompt, const GenerationRequest& request,
                               const kavio_GenerationConfig& config, const std::function<bool(const char*)>& on_piece) {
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
    input.config = &config;
    DeltaState state{request.chat, request.logprobs, 0, &on_piece};
    input.on_delta = forward_delta;
    input.user_data = &state;

    ChatAnswer answer;
    kavio_ChatOutput& output = answer.output;
    const bool vlm = slot.vlm != nullptr;
    const int32_t status = vlm ? kavio_vlm_chat(slot.vlm, &input, &output) : kavio_llm_chat(slot.llm, &input, &output);
    if (status != KAVIO_OK) {
        ApiError error = generation_error(vlm ? "kavio_vlm_chat" : "kavio_llm_chat", status, prompt);
        // Tools for a template that takes none: the request asks what the
        // model cannot do (a template that fails otherwise is the server's).
        if (status == KAVIO_ERROR_NOT_SUPPORTED && !request.tools_json.empty()) {
            error = ApiError(400, error.what(), "tools", "invalid_request_error", "not_supported");
        }
        throw error;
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
    result.stopped = output.generation.finish_reason != nullptr && std::strcmp(output.generation.finish_reason, "user") == 0;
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
