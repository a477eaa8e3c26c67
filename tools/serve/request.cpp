// Checks a generation request field by field; names the field in every error.
#include "request.hpp"

#include <cmath>
#include <limits>

#include "api_error.hpp"
#include "chat_tools.hpp"

namespace kavio_serve {

using nlohmann::json;

namespace {

// Each stop string is bounded as kavio_GenerationConfig bounds it.
constexpr size_t kMaxStopBytes = 4096;

std::string type_name(const json& value) { return value.type_name(); }

float number_in(const json& body, const char* field, double min, double max, float fallback) {
    if (!body.contains(field) || body[field].is_null()) return fallback;
    const json& value = body[field];
    if (!value.is_number()) throw bad_field(field, "must be a number, got " + type_name(value));
    const double number = value.get<double>();
    if (!std::isfinite(number) || number < min || number > max) {
        throw bad_field(field, "must be between " + json(min).dump() + " and " + json(max).dump() + ", got " +
                                   value.dump());
    }
    return static_cast<float>(number);
}

bool flag(const json& body, const char* field, bool fallback) {
    if (!body.contains(field) || body[field].is_null()) return fallback;
    if (!body[field].is_boolean()) throw bad_field(field, "must be true or false, got " + type_name(body[field]));
    return body[field].get<bool>();
}

void parse_max_tokens(const json& body, GenerationRequest& request, const ServerOptions& options) {
    for (const char* field : {"max_completion_tokens", "max_tokens"}) {
        if (!body.contains(field) || body[field].is_null()) continue;
        const json& value = body[field];
        if (!value.is_number_integer()) throw bad_field(field, "must be a whole number, got " + value.dump());
        const int64_t tokens = value.get<int64_t>();
        if (tokens < 1) throw bad_field(field, "must be at least 1, got " + value.dump());
        if (tokens > options.n_ctx) {
            throw bad_field(field, "is " + std::to_string(tokens) + ", above the context of " +
                                       std::to_string(options.n_ctx) + " tokens");
        }
        request.max_tokens = static_cast<int32_t>(tokens);
        return; // max_completion_tokens wins over the older name
    }
}

void parse_stop(const json& body, GenerationRequest& request, const ServerOptions& options) {
    if (!body.contains("stop") || body["stop"].is_null()) return;
    const json& stop = body["stop"];
    std::vector<std::string> stops;
    if (stop.is_string()) {
        stops.push_back(stop.get<std::string>());
    } else if (stop.is_array()) {
        if (stop.size() > options.max_stop_strings) {
            throw bad_field("stop", "has " + std::to_string(stop.size()) + " entries; at most " +
                                        std::to_string(options.max_stop_strings) + " are allowed");
        }
        for (const json& entry : stop) {
            if (!entry.is_string()) throw bad_field("stop", "entries must be strings, got " + type_name(entry));
            stops.push_back(entry.get<std::string>());
        }
    } else {
        throw bad_field("stop", "must be a string or an array of strings, got " + type_name(stop));
    }
    for (const std::string& s : stops) {
        if (s.size() > kMaxStopBytes) {
            throw bad_field("stop", "entries may have at most " + std::to_string(kMaxStopBytes) + " bytes, got " +
                                        std::to_string(s.size()));
        }
    }
    request.stops = std::move(stops);
}

void parse_response_format(const json& body, GenerationRequest& request) {
    if (!body.contains("response_format") || body["response_format"].is_null()) return;
    const json& format = body["response_format"];
    if (!format.is_object() || !format.contains("type") || !format["type"].is_string()) {
        throw bad_field("response_format", "must be an object with a string 'type'");
    }
    const std::string type = format["type"].get<std::string>();
    if (type == "text") return;
    if (type == "json_object") {
        request.json_mode = true;
        return;
    }
    if (type == "json_schema") {
        const json* schema = nullptr;
        if (format.contains("json_schema") && format["json_schema"].is_object() &&
            format["json_schema"].contains("schema")) {
            schema = &format["json_schema"]["schema"];
        }
        if (schema == nullptr || !schema->is_object()) {
            throw bad_field("response_format.json_schema.schema", "must be a JSON Schema object");
        }
        request.json_schema = schema->dump();
        return;
    }
    throw bad_field("response_format.type", "must be text, json_object or json_schema, got '" + type + "'");
}

MessagePart image_part(const json& part, const std::string& where) {
    const json& url = part.contains("image_url") ? part["image_url"] : json();
    std::string text;
    if (url.is_string()) {
        text = url.get<std::string>();
    } else if (url.is_object() && url.contains("url") && url["url"].is_string()) {
        text = url["url"].get<std::string>();
    } else {
        throw bad_field(where + ".image_url", "must be a URL or an object with a string 'url'");
    }
    if (text.rfind("data:", 0) != 0 && text.rfind("file://", 0) != 0 && text.rfind("/", 0) != 0) {
        throw bad_field(where + ".image_url",
                        "must be a data: URL, a file:// URL or an absolute path (remote URLs are not fetched)");
    }
    return {"image", text};
}

ChatTurn parse_message(const json& message, size_t index) {
    const std::string where = "messages[" + std::to_string(index) + "]";
    if (!message.is_object()) throw bad_field(where, "must be an object, got " + type_name(message));
    ChatTurn turn;
    if (!message.contains("role") || !message["role"].is_string()) {
        throw bad_field(where + ".role", "is required and must be a string");
    }
    turn.role = message["role"].get<std::string>();
    if (turn.role == "developer") turn.role = "system";
    if (turn.role != "system" && turn.role != "user" && turn.role != "assistant" && turn.role != "tool") {
        throw bad_field(where + ".role", "must be system, developer, user, assistant or tool, got '" + turn.role + "'");
    }
    const json content = message.contains("content") ? message["content"] : json();
    if (content.is_null()) {
        if (turn.role != "assistant") throw bad_field(where + ".content", "is required");
    } else if (content.is_string()) {
        turn.parts.push_back({"text", content.get<std::string>()});
    } else if (content.is_array()) {
        for (size_t j = 0; j < content.size(); ++j) {
            const std::string part_where = where + ".content[" + std::to_string(j) + "]";
            const json& part = content[j];
            if (!part.is_object() || !part.contains("type") || !part["type"].is_string()) {
                throw bad_field(part_where, "must be an object with a string 'type'");
            }
            const std::string type = part["type"].get<std::string>();
            if (type == "text") {
                if (!part.contains("text") || !part["text"].is_string()) {
                    throw bad_field(part_where + ".text", "is required and must be a string");
                }
                turn.parts.push_back({"text", part["text"].get<std::string>()});
            } else if (type == "image_url") {
                turn.parts.push_back(image_part(part, part_where));
                turn.has_image = true;
            } else if (type == "input_audio") {
                turn.parts.push_back(audio_part(part, part_where));
                turn.has_audio = true;
            } else {
                throw bad_field(part_where + ".type", "must be text, image_url or input_audio, got '" + type + "'");
            }
        }
    } else {
        throw bad_field(where + ".content", "must be a string or an array of parts, got " + type_name(content));
    }
    return turn;
}

} // namespace

json parse_body(const std::string& body) {
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) throw ApiError(400, "the request body is not valid JSON", "", "", "invalid_json");
    if (!parsed.is_object()) throw ApiError(400, "the request body must be a JSON object", "", "", "invalid_json");
    return parsed;
}

std::string joined_text(const ChatTurn& turn) {
    std::string text;
    for (const MessagePart& part : turn.parts) {
        if (part.type == "text") text += part.value;
    }
    return text;
}

GenerationRequest parse_generation_request(const std::string& body_text, bool chat, const ServerOptions& options) {
    const json body = parse_body(body_text);
    GenerationRequest request;
    request.chat = chat;
    if (body.contains("model") && !body["model"].is_null()) {
        if (!body["model"].is_string()) throw bad_field("model", "must be a string");
        request.model = body["model"].get<std::string>();
    }
    if (chat) {
        if (!body.contains("messages")) throw bad_field("messages", "is required");
        const json& messages = body["messages"];
        if (!messages.is_array() || messages.empty()) throw bad_field("messages", "must be a non-empty array");
        if (messages.size() > options.max_messages) {
            throw bad_field("messages", "has " + std::to_string(messages.size()) + " entries; at most " +
                                            std::to_string(options.max_messages) + " are allowed");
        }
        for (size_t i = 0; i < messages.size(); ++i) request.messages.push_back(parse_message(messages[i], i));
    } else {
        if (!body.contains("prompt")) throw bad_field("prompt", "is required");
        const json& prompt = body["prompt"];
        if (prompt.is_string()) {
            request.prompt = prompt.get<std::string>();
        } else if (prompt.is_array() && prompt.size() == 1 && prompt[0].is_string()) {
            request.prompt = prompt[0].get<std::string>();
        } else {
            throw bad_field("prompt", "must be a string (or an array of one string)");
        }
        if (flag(body, "echo", false)) throw bad_field("echo", "is not supported");
        if (body.contains("suffix") && !body["suffix"].is_null()) throw bad_field("suffix", "is not supported");
    }
    if (body.contains("n") && !body["n"].is_null() && !(body["n"].is_number_integer() && body["n"].get<int64_t>() == 1)) {
        throw bad_field("n", "must be 1 (one choice per request)");
    }
    parse_max_tokens(body, request, options);
    parse_stop(body, request, options);
    request.temperature = number_in(body, "temperature", 0.0, 2.0, 1.0f);
    request.top_p = number_in(body, "top_p", 0.0, 1.0, 1.0f);
    request.presence_penalty = number_in(body, "presence_penalty", -2.0, 2.0, 0.0f);
    request.frequency_penalty = number_in(body, "frequency_penalty", -2.0, 2.0, 0.0f);
    if (body.contains("seed") && !body["seed"].is_null()) {
        if (!body["seed"].is_number_integer()) throw bad_field("seed", "must be a whole number");
        // Any 64-bit seed; kavio takes a positive 31-bit one.
        const uint64_t seed = static_cast<uint64_t>(body["seed"].get<int64_t>());
        request.seed = static_cast<int32_t>(seed % static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) + 1;
    }
    parse_response_format(body, request);
    parse_chat_extras(body, request);
    request.stream = flag(body, "stream", false);
    if (body.contains("stream_options") && !body["stream_options"].is_null()) {
        const json& stream_options = body["stream_options"];
        if (!stream_options.is_object()) throw bad_field("stream_options", "must be an object");
        request.include_usage = flag(stream_options, "include_usage", false);
    }
    return request;
}

} // namespace kavio_serve
