/*
 * Checks a chat request and converts it step by step into llama.cpp's template inputs, stopping at
 * the first failure with a status code. A raw prompt leaves early; otherwise messages come first,
 * then tools, then the tool choice, which needs the parsed tools because it may narrow them to one
 * function. The output is filled along the way, so after a failure it can be partly written and
 * must not be used.
 */
#include "chat/chat_request.hpp"

#include <cstring>
#include <exception>
#include <string_view>

#include "checks/grammar_bounds.hpp"
#include "checks/json_shape.hpp"
#include "given.hpp"
#include "kavio/logging.hpp"

namespace kavio::llama_plugin {
namespace {

// A JSON text that keeps its bounds, parsed; false (logged) otherwise.
bool parse_bounded_json(const char* who, const char* field, std::string_view text, std::size_t max_bytes,
                        std::size_t max_depth, std::size_t max_entries, common_json& out) {
    // The cheap size test comes first, so measure_json never walks more than max_bytes. The limits
    // are inclusive: with a depth limit of 64, 64 levels pass and 65 are refused.
    if (text.size() > max_bytes) {
        KAVIO_ERROR("{}: {} has {} bytes, more than the limit of {}", who, field, text.size(), max_bytes);
        return false;
    }
    const JsonShape shape = measure_json(text);
    if (shape.depth > max_depth) {
        KAVIO_ERROR("{}: {} nest deeper than {} levels (the limit)", who, field, max_depth);
        return false;
    }
    if (shape.top_entries > max_entries) {
        KAVIO_ERROR("{}: {} has {} entries, more than the limit of {}", who, field, shape.top_entries,
                    max_entries);
        return false;
    }
    try {
        // The parser throws on malformed text; the catch turns that into the same false result as
        // a broken bound.
        out = common_json::parse(std::string(text));
    } catch (const std::exception& e) {
        KAVIO_ERROR("{}: {} is not valid JSON: {}", who, field, e.what());
        return false;
    }
    // The callers walk the result by index, so an object or a scalar is refused here. By now out
    // already holds the parsed value, even though the result is false.
    if (!out.is_array()) {
        KAVIO_ERROR("{}: {} must be a JSON array", who, field);
        return false;
    }
    return true;
}

bool known_role(const std::string& role) {
    return role == "system" || role == "developer" || role == "user" || role == "assistant" || role == "tool";
}

// Checks roles and turns a VLM's media parts into their marker text.
int32_t prepare_messages(common_json& messages, const MediaParts* media, const char* who) {
    // Edits the messages in place. Each test for a key stands before the lookup that relies on it,
    // so a missing role or type ends in an error status.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        common_json& message = messages[i];
        if (!message.is_object() || !message.contains("role") || !message["role"].is_string()) {
            KAVIO_ERROR("{}: messages[{}] must be an object with a string role", who, i);
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        if (!known_role(message["role"].get<std::string>())) {
            KAVIO_ERROR("{}: messages[{}] has the unknown role '{}'", who, i, message["role"].get<std::string>());
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        // String content and absent content hold no parts to rewrite; judging them is left to
        // common_chat_msgs_parse_oaicompat.
        if (!message.contains("content") || !message["content"].is_array()) continue;
        for (common_json& part : message["content"]) {
            if (!part.is_object() || !part.contains("type") || !part["type"].is_string()) {
                KAVIO_ERROR("{}: messages[{}] has a content part without a string type", who, i);
                return KAVIO_ERROR_INVALID_ARGUMENT;
            }
            const std::string type = part["type"].get<std::string>();
            const bool image = type == "image_url" || type == "image";
            const bool audio = type == "input_audio" || type == "audio";
            if (!image && !audio) continue;  // text, or refused by llama.cpp's reader
            if (media == nullptr) {
                KAVIO_ERROR("{}: messages[{}] has a {} part, but an LLM handle takes text only", who, i, type);
                return KAVIO_ERROR_NOT_SUPPORTED;
            }
            if (image ? !media->vision : !media->audio) return KAVIO_ERROR_NOT_SUPPORTED;
            // part is a reference, so this replaces the whole entry in the message: the image or
            // audio payload is dropped from the JSON and the marker text keeps its position among
            // the other parts.
            part = common_json{{"type", "media_marker"}, {"text", image ? media->image_text : media->audio_text}};
        }
    }
    return KAVIO_OK;
}

// Every tool is a function with a name, whose parameters keep the JSON
// Schema bounds.
bool tools_valid(const common_json& tools, const char* who) {
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const common_json& tool = tools[i];
        // The order of the tests matters: being an object is settled before any key is read, at
        // both levels.
        if (!tool.is_object() || tool.value("type", std::string()) != "function" || !tool.contains("function") ||
            !tool["function"].is_object() || !tool["function"].contains("name") ||
            !tool["function"]["name"].is_string()) {
            KAVIO_ERROR("{}: tools[{}] must be {{\"type\": \"function\", \"function\": {{\"name\": ...}}}}", who, i);
            return false;
        }
        const common_json& function = tool["function"];
        // Parameters are optional, so a function without them passes.
        if (function.contains("parameters")) {
            common_json schema;
            // parse_bounded_schema takes text, so the parsed parameters are written out again for
            // it. The schema it fills is thrown away; only the verdict counts.
            if (!function["parameters"].is_object() || !parse_bounded_schema(function["parameters"].dump(), schema)) {
                KAVIO_ERROR("{}: tools[{}] ('{}') has parameters that are not a JSON Schema within the limits", who, i,
                            function["name"].get<std::string>());
                return false;
            }
        }
    }
    return true;
}

// The function a tool_choice object names; "" when text is not such an object.
std::string named_function(std::string_view text) {
    // A bare word such as foo is not JSON and makes the parser throw. The empty catch turns that
    // into "", which read_tool_choice reports as a bad tool_choice; an object with an empty name
    // ends the same way.
    try {
        const common_json choice = common_json::parse(std::string(text));
        if (choice.is_object() && choice.value("type", std::string()) == "function" && choice.contains("function") &&
            choice["function"].is_object() && choice["function"].contains("name") &&
            choice["function"]["name"].is_string()) {
            return choice["function"]["name"].get<std::string>();
        }
    } catch (const std::exception&) {
    }
    return {};
}

int32_t read_tool_choice(const kavio_ChatInput& input, const char* who, ChatRequest& out) {
    common_chat_templates_inputs& inputs = out.inputs;
    // An absent tool_choice is treated exactly like the word auto.
    const std::string_view choice = given(input.tool_choice) ? input.tool_choice : "auto";
    if (choice.size() > kMaxChatToolChoiceBytes) {
        KAVIO_ERROR("{}: tool_choice has more than {} bytes (the limit)", who, kMaxChatToolChoiceBytes);
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    // The words are matched exactly, case included, so "Auto" goes on to the object branch and is
    // refused there.
    if (choice == "auto" || choice == "none" || choice == "required") {
        inputs.tool_choice = common_chat_tool_choice_parse_oaicompat(std::string(choice));
    } else {
        const std::string name = named_function(choice);
        if (name.empty()) {
            KAVIO_ERROR("{}: tool_choice must be auto, none, required or {{\"type\": \"function\", \"function\": "
                        "{{\"name\": ...}}}}",
                        who);
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        // The model must call that one function: it is the only tool offered
        // and a call is required.
        std::vector<common_chat_tool> named;
        // With tools a, b and c and a choice naming b, the list becomes just b. Tools sharing the
        // name are all kept.
        for (const common_chat_tool& tool : inputs.tools) {
            if (tool.name == name) named.push_back(tool);
        }
        if (named.empty()) {
            KAVIO_ERROR("{}: tool_choice names the function '{}', which is not among the tools", who, name);
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        inputs.tools = std::move(named);
        inputs.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    }
    // Catches the plain word required without tools; the named branch cannot get here with an
    // empty list.
    if (inputs.tool_choice == COMMON_CHAT_TOOL_CHOICE_REQUIRED && inputs.tools.empty()) {
        KAVIO_ERROR("{}: tool_choice requires a call, but no tools are given", who);
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    return KAVIO_OK;
}

}  // namespace

int32_t read_chat_request(const kavio_ChatInput& input, const MediaParts* media, const char* who,
                          ChatRequest& out) {
    out.top_logprobs = input.top_logprobs;
    // Asking for alternatives implies log probabilities: top_logprobs 5 with logprobs false still
    // turns them on. Both fields are set before the raw prompt returns, so they apply to either
    // kind of request.
    out.logprobs = input.logprobs || input.top_logprobs > 0;
    if (input.top_logprobs < 0 || input.top_logprobs > KAVIO_MAX_TOP_LOGPROBS) {
        KAVIO_ERROR("{}: top_logprobs {} is outside 0..{} (the limit)", who, input.top_logprobs,
                    KAVIO_MAX_TOP_LOGPROBS);
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    // The two flags are equal when both or neither of messages and prompt are given, and both
    // cases are refused. Tools need messages, so a prompt with tools is refused too.
    if (given(input.messages) == given(input.prompt) || (given(input.prompt) && given(input.tools))) {
        KAVIO_ERROR("{}: give either messages (with or without tools) or a prompt", who);
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    // A raw prompt skips everything below: inputs keeps its defaults, has_tools stays false, and
    // tool_choice and reasoning are not read.
    if (given(input.prompt)) {
        out.raw = true;
        out.prompt = input.prompt;
        return KAVIO_OK;
    }

    common_json messages;
    if (!parse_bounded_json(who, "messages", input.messages, kMaxChatMessagesBytes, kMaxChatMessagesDepth,
                            kMaxChatMessages, messages)) {
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    // Must run before llama.cpp's reader, which is to see media_marker parts in place of the image
    // and audio ones.
    if (const int32_t status = prepare_messages(messages, media, who); status != KAVIO_OK) return status;
    common_chat_templates_inputs& inputs = out.inputs;
    try {
        inputs.messages = common_chat_msgs_parse_oaicompat(messages);
    } catch (const std::exception& e) {
        KAVIO_ERROR("{}: {}", who, e.what());
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }

    if (given(input.tools)) {
        common_json tools;
        // tools_valid indexes its argument as an array, so it runs only once parse_bounded_json
        // has confirmed one.
        if (!parse_bounded_json(who, "tools", input.tools, kMaxChatToolsBytes, kMaxChatToolsDepth, kMaxChatTools,
                                tools) ||
            !tools_valid(tools, who)) {
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        try {
            inputs.tools = common_chat_tools_parse_oaicompat(tools);
        } catch (const std::exception& e) {
            KAVIO_ERROR("{}: {}", who, e.what());
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
    }
    if (const int32_t status = read_tool_choice(input, who, out); status != KAVIO_OK) return status;
    // With the choice none, inputs.tools stays filled but has_tools is false. ChatRun::render then
    // accepts the request's own grammar and may fall back to the handle's own rendering.
    out.has_tools = !inputs.tools.empty() && inputs.tool_choice != COMMON_CHAT_TOOL_CHOICE_NONE;
    inputs.parallel_tool_calls = input.parallel_tool_calls;
    // Inline leaves the reasoning inside the content. The other settings, disabled included, use
    // the format that splits it out, so reasoning a model writes anyway is still separated.
    inputs.reasoning_format =
        input.reasoning == KAVIO_REASONING_INLINE ? COMMON_REASONING_FORMAT_NONE : COMMON_REASONING_FORMAT_DEEPSEEK;
    inputs.enable_thinking = input.reasoning != KAVIO_REASONING_DISABLED;
    inputs.add_generation_prompt = true;
    inputs.use_jinja = true;
    return KAVIO_OK;
}

}  // namespace kavio::llama_plugin
