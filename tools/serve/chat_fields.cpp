// The request fields of tools, reasoning, log-probabilities and audio parts:
// each checked and named in its refusal, and kept as the chat call takes them.
#include "chat_fields.hpp"

#include <algorithm>
#include <vector>

#include "api_error.hpp"
#include "json_fields.hpp"
#include "kavio/kavio.h"

namespace kavio_serve {

using nlohmann::json;

namespace {

// Checks optional request fields and stores them in the GenerationRequest in the form the chat
// call takes, some as JSON text and some as flags or numbers. A bad value throws through bad_field
// with the field's path, so parsing stops at the first one. parse_chat_extras is the entry for a
// whole body and branches on request.chat, which must be set by then; audio_part handles a single
// message part. JSON text is dumped with invalid UTF-8 replaced, so dumping does not throw on it.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A number written as 2.0 is refused because it is not a JSON integer. A huge unsigned value does
// not slip through either: 18446744073709551615 reads as -1 in int64_t and fails the lower bound.
int32_t alternatives(const json& value, const char* field_name) {
    if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > KAVIO_MAX_TOP_LOGPROBS) {
        throw bad_field(field_name, "must be a whole number from 0 to " + std::to_string(KAVIO_MAX_TOP_LOGPROBS) +
                                        ", got " + brief(value));
    }
    return static_cast<int32_t>(value.get<int64_t>());
}

// The function name of a tool or a tool_choice object ({"function": {"name"}}).
std::string function_name(const json& holder, const std::string& where) {
    // Each level is checked to be an object before the next lookup, so a missing, null or wrongly
    // typed level ends in the same error below.
    const json* function = holder.is_object() ? field(holder, "function") : nullptr;
    const json* name = function != nullptr && function->is_object() ? field(*function, "name") : nullptr;
    if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty()) {
        throw bad_field(where, "must be an object with a 'function' that has a 'name'");
    }
    const std::string text = text_of(*name, where + ".function.name");
    // The limit counts bytes, so a name with non-ASCII letters reaches it with fewer characters.
    if (text.size() > kMaxToolNameBytes) {
        throw bad_field(where + ".function.name", "has " + std::to_string(text.size()) + " bytes; at most " +
                                                      std::to_string(kMaxToolNameBytes) + " are allowed");
    }
    return text;
}

// Tools are read before tool_choice because a chosen function is looked up among the names
// collected here.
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
            // A missing type is accepted and filled in as function further down. The comparison is
            // between JSON values, so a number or an object counts as different and is refused.
            if (type != nullptr && *type != "function") {
                throw bad_field(where + ".type", "must be function, got " + brief(*type));
            }
            names.push_back(function_name(tool, where));
        }
        // The schemas' sizes are the chat call's to bound (it names the limit).
        if (!tools->empty()) {
            // The body is const, so the type is set on a copy. An empty array skips this step and
            // so has the same effect as no tools field.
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
            // With no tools the list is empty, so a named function is refused here too.
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                throw bad_field("tool_choice", "names the function " + brief_text(name) + ", which is not in tools");
            }
            // Rebuilt from the checked name alone, which drops other members the client sent:
            // {"function": {"name": "f", "x": 1}} becomes {"function": {"name": "f"}, "type":
            // "function"}.
            request.tool_choice = dump(json{{"type", "function"}, {"function", {{"name", name}}}});
        } else {
            throw bad_field("tool_choice", "must be a string or an object, got " + brief(*choice));
        }
        // Catches required without tools; auto and none can do without them.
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
            // A value of 0 still turns log-probabilities on, with no alternatives beside them.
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
        // Presence alone counts, so a top_logprobs of 0 is refused as well when logprobs is false.
        if (!request.logprobs) throw bad_field("top_logprobs", "needs logprobs set to true");
    }
}

// Starts from separate reasoning, lets reasoning_format switch it to inline, and applies the off
// switches last, so they win: reasoning_format none with reasoning_effort none gives
// KAVIO_REASONING_DISABLED. Both switches are type-checked first, so a malformed one is refused
// even when the other already disables reasoning.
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
    // Other effort words, such as high, are accepted and change nothing here; enable_thinking true
    // does not undo an effort of none.
    if ((effort != nullptr && *effort == "none") || (thinking != nullptr && !thinking->get<bool>())) {
        request.reasoning = KAVIO_REASONING_DISABLED;
    }
}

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
    // Format wav and data AAAA give data:audio/wav;base64,AAAA. The base64 text itself is not
    // checked here.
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
        // Plain string content, or none, has no media parts, so the message goes through
        // unchanged.
        if (content == nullptr || !content->is_array()) {
            out.push_back(message);
            continue;
        }
        json copy = json::object();
        // The members are copied one by one without content, so that possibly large media data is
        // not duplicated first and dropped afterwards.
        for (const auto& [key, value] : message.items()) {
            if (key != "content") copy[key] = value;
        }
        json parts = json::array();
        for (const json& part : *content) {
            const json* type = field(part, "type");
            const bool media = type != nullptr && (*type == "image_url" || *type == "input_audio");
            // An image part {"type": "image_url", "image_url": {"url": "u"}} shrinks to {"type":
            // "image_url"} and keeps its place among the text parts.
            parts.push_back(media ? json{{"type", *type}} : part);
        }
        copy["content"] = std::move(parts);
        out.push_back(std::move(copy));
    }
    return out;
}

// For a chat request body must already hold messages, because operator[] on a const JSON object
// does not allow a missing key. A completions body has its tools and reasoning fields left unread.
void parse_chat_extras(const json& body, GenerationRequest& request) {
    if (request.chat) {
        // The body passed its depth bound, so the dump recurses only so far.
        request.messages_json = dump(messages_without_media(body["messages"]));
        parse_tools(body, request);
        parse_reasoning(body, request);
    }
    parse_logprobs(body, request);
}

} // namespace kavio_serve
