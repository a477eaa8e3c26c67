// Checks a generation request field by field; names the field in every error.
#include "request.hpp"

#include <cmath>
#include <limits>

#include "api_error.hpp"
#include "chat_fields.hpp"

namespace kavio_serve {

using nlohmann::json;

namespace {

// Each stop string is bounded as kavio_GenerationConfig bounds it.
constexpr size_t kMaxStopBytes = 4096;

// Reads an optional number with inclusive limits; an absent or null field gives the fallback,
// which is not checked against the limits. Integers are accepted too, so a temperature of 1 reads
// as 1.0.
float number_in(const json& body, const char* name, double min, double max, float fallback) {
    const json* value = field(body, name);
    if (value == nullptr) return fallback;
    if (!value->is_number()) throw bad_field(name, "must be a number, got " + brief(*value));
    const double number = value->get<double>();
    // The range is tested on the double, before narrowing to float, so a value just past a limit
    // cannot be rounded back onto it and accepted.
    if (!std::isfinite(number) || number < min || number > max) {
        throw bad_field(name, "must be between " + json(min).dump() + " and " + json(max).dump() + ", got " +
                                  brief(*value));
    }
    return static_cast<float>(number);
}

// Only JSON true and false count: 0, 1 and "true" are refused instead of being converted.
bool flag(const json& body, const char* name, bool fallback) {
    const json* value = field(body, name);
    if (value == nullptr) return fallback;
    if (!value->is_boolean()) throw bad_field(name, "must be true or false, got " + brief(*value));
    return value->get<bool>();
}

// The first name that is present and not null decides, and the loop ends there, so the other one
// is not even checked: max_completion_tokens 50 beside max_tokens "x" gives 50. With neither
// present, request.max_tokens keeps the value it had.
void parse_max_tokens(const json& body, GenerationRequest& request, const ServerOptions& options) {
    for (const char* name : {"max_completion_tokens", "max_tokens"}) {
        const json* value = field(body, name);
        if (value == nullptr) continue;
        if (!value->is_number_integer()) throw bad_field(name, "must be a whole number, got " + brief(*value));
        const int64_t tokens = value->get<int64_t>();
        if (tokens < 1) throw bad_field(name, "must be at least 1, got " + brief(*value));
        // Compared in 64 bits before the cast to int32_t below, so a huge count is refused here
        // instead of wrapping to a small one.
        if (tokens > options.n_ctx) {
            throw bad_field(name, "is " + std::to_string(tokens) + ", above the context of " +
                                      std::to_string(options.n_ctx) + " tokens");
        }
        request.max_tokens = static_cast<int32_t>(tokens);
        return; // max_completion_tokens wins over the older name
    }
}

// Accepts one string or an array of strings and collects them in a local list, which is moved into
// the request only after every entry has passed. An empty array is accepted and leaves no stop
// strings.
void parse_stop(const json& body, GenerationRequest& request, const ServerOptions& options) {
    const json* stop = field(body, "stop");
    if (stop == nullptr) return;
    std::vector<std::string> stops;
    if (stop->is_string()) {
        stops.push_back(text_of(*stop, "stop"));
    } else if (stop->is_array()) {
        // The count is checked before any entry is copied, so an overlong array costs nothing more
        // than this test.
        if (stop->size() > options.max_stop_strings) {
            throw bad_field("stop", "has " + std::to_string(stop->size()) + " entries; at most " +
                                        std::to_string(options.max_stop_strings) + " are allowed");
        }
        for (size_t i = 0; i < stop->size(); ++i) stops.push_back(text_of((*stop)[i], "stop[" + std::to_string(i) + "]"));
    } else {
        throw bad_field("stop", "must be a string or an array of strings, got " + brief(*stop));
    }
    // The limit is in bytes, not characters, and applies to the single string form as well as to
    // each array entry.
    for (const std::string& s : stops) {
        if (s.size() > kMaxStopBytes) {
            throw bad_field("stop", "entries may have at most " + std::to_string(kMaxStopBytes) + " bytes, got " +
                                        std::to_string(s.size()));
        }
    }
    request.stops = std::move(stops);
}

// Sets at most one of json_mode and json_schema. An absent format and the type "text" both return
// with the request untouched, which means unconstrained output.
void parse_response_format(const json& body, GenerationRequest& request) {
    const json* format = field(body, "response_format");
    if (format == nullptr) return;
    const json* type = format->is_object() ? field(*format, "type") : nullptr;
    if (type == nullptr || !type->is_string()) {
        throw bad_field("response_format", "must be an object with a string 'type'");
    }
    const std::string& name = type->get_ref<const std::string&>();
    if (name == "text") return;
    if (name == "json_object") {
        request.json_mode = true;
        return;
    }
    if (name == "json_schema") {
        const json* holder = field(*format, "json_schema");
        // A missing holder, a holder that is not an object and a missing schema all leave this
        // pointer null, so they share one error with a schema of the wrong type. The schema's own
        // keywords are not examined here.
        const json* schema = holder != nullptr && holder->is_object() ? field(*holder, "schema") : nullptr;
        if (schema == nullptr || !schema->is_object()) {
            throw bad_field("response_format.json_schema.schema", "must be a JSON Schema object");
        }
        // The body passed its depth bound, so the dump recurses only so far.
        request.json_schema = schema->dump(-1, ' ', false, json::error_handler_t::replace);
        return;
    }
    throw bad_field("response_format.type", "must be text, json_object or json_schema, got " + brief(*type));
}

// logit_bias: {"<token id>": bias, ...}, ids as decimal text, biases -100..100.
void parse_logit_bias(const json& body, GenerationRequest& request) {
    const json* bias = field(body, "logit_bias");
    if (bias == nullptr) return;
    if (!bias->is_object()) throw bad_field("logit_bias", "must be an object of token ids to biases, got " + brief(*bias));
    if (bias->size() > kMaxLogitBiasEntries) {
        throw bad_field("logit_bias", "has " + std::to_string(bias->size()) + " entries; at most " +
                                          std::to_string(kMaxLogitBiasEntries) + " are allowed");
    }
    for (const auto& [key, value] : bias->items()) {
        // The id stays -1 unless the key is one to ten decimal digits, so signs, spaces and empty
        // keys fail the range test below. Ten digits reach at most 9999999999, which fits in 64
        // bits, so stoll cannot throw; 2147483648 converts and is then refused as past the int32_t
        // range.
        int64_t id = -1;
        if (!key.empty() && key.size() <= 10 && key.find_first_not_of("0123456789") == std::string::npos) {
            id = std::stoll(key);
        }
        if (id < 0 || id > std::numeric_limits<int32_t>::max()) {
            throw bad_field("logit_bias", "keys must be token ids (whole numbers from 0 to 2147483647), got " +
                                              brief_text(key));
        }
        if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < -100.0 ||
            value.get<double>() > 100.0) {
            // The key can be quoted whole here: it has passed the digit test and has at most ten
            // characters.
            throw bad_field("logit_bias", "the bias of token " + key + " must be a number from -100 to 100, got " +
                                              brief(value));
        }
        request.logit_bias.emplace_back(static_cast<int32_t>(id), value.get<float>());
    }
}

// Takes the image URL from either shape, a bare string or an object with a "url" member, and
// returns it as an "image" part with the name of its field. Only the form of the URL is checked;
// nothing is decoded or opened at this point.
MessagePart image_part(const json& part, const std::string& where) {
    const json* url = field(part, "image_url");
    const std::string url_where = where + ".image_url";
    std::string text;
    if (url != nullptr && url->is_string()) {
        text = text_of(*url, url_where);
    } else if (const json* inner = url != nullptr && url->is_object() ? field(*url, "url") : nullptr;
               inner != nullptr && inner->is_string()) {
        text = text_of(*inner, url_where + ".url");
    } else {
        throw bad_field(url_where, "must be a URL or an object with a string 'url'");
    }
    // rfind with position 0 tests for a prefix without searching the rest of the text, which
    // matters for long data URLs. The match is case-sensitive, so "DATA:" is refused.
    if (text.rfind("data:", 0) != 0 && text.rfind("file://", 0) != 0 && text.rfind("/", 0) != 0) {
        throw bad_field(url_where,
                        "must be a data: URL, a file:// URL or an absolute path (remote URLs are not fetched)");
    }
    return {"image", text, url_where};
}

// Turns one message into a turn whose parts keep the order of the content array. media is the
// caller's running count for the whole request, so it must be passed on from message to message
// and not reset.
ChatTurn parse_message(const json& message, size_t index, size_t& media, const ServerOptions& options) {
    const std::string where = "messages[" + std::to_string(index) + "]";
    if (!message.is_object()) throw bad_field(where, "must be an object, got " + brief(message));
    ChatTurn turn;
    const json* role = field(message, "role");
    if (role == nullptr || !role->is_string()) throw bad_field(where + ".role", "is required and must be a string");
    turn.role = role->get<std::string>();
    // The two roles are merged before the check, so the code after this line sees only four role
    // names.
    if (turn.role == "developer") turn.role = "system";
    if (turn.role != "system" && turn.role != "user" && turn.role != "assistant" && turn.role != "tool") {
        throw bad_field(where + ".role",
                        "must be system, developer, user, assistant or tool, got " + brief_text(turn.role));
    }
    const json* content = field(message, "content");
    if (content == nullptr) {
        // Only an assistant turn may come without content, or with null; it then has no parts. An
        // empty string or an empty array passes for every role.
        if (turn.role != "assistant") throw bad_field(where + ".content", "is required");
    } else if (content->is_string()) {
        turn.parts.push_back({"text", text_of(*content, where + ".content"), where + ".content"});
    } else if (content->is_array()) {
        for (size_t j = 0; j < content->size(); ++j) {
            const std::string part_where = where + ".content[" + std::to_string(j) + "]";
            const json& part = (*content)[j];
            const json* type = part.is_object() ? field(part, "type") : nullptr;
            if (type == nullptr || !type->is_string()) {
                throw bad_field(part_where, "must be an object with a string 'type'");
            }
            const std::string& name = type->get_ref<const std::string&>();
            if (name == "text") {
                const json* text = field(part, "text");
                if (text == nullptr) throw bad_field(part_where + ".text", "is required and must be a string");
                turn.parts.push_back({"text", text_of(*text, part_where + ".text"), part_where + ".text"});
            } else if (name == "image_url" || name == "input_audio") {
                // Counted before the part is parsed, images and audio together. With a limit of 4,
                // a message with three images followed by one with two is refused at the second
                // image of the latter.
                if (++media > options.max_media_parts) {
                    throw bad_field(part_where, "is media part " + std::to_string(media) +
                                                    "; a request may carry at most " +
                                                    std::to_string(options.max_media_parts) + " images and audio clips");
                }
                if (name == "image_url") {
                    turn.parts.push_back(image_part(part, part_where));
                    turn.has_image = true;
                    continue;
                }
                turn.parts.push_back(audio_part(part, part_where));
                turn.has_audio = true;
            } else {
                throw bad_field(part_where + ".type",
                                "must be text, image_url or input_audio, got " + brief_text(name));
            }
        }
    } else {
        throw bad_field(where + ".content", "must be a string or an array of parts, got " + brief(*content));
    }
    return turn;
}

} // namespace

// Joins the text parts in order with no separator, so "ab" and "cd" give "abcd". Media parts are
// skipped, and a turn without text gives an empty string.
std::string joined_text(const ChatTurn& turn) {
    std::string text;
    for (const MessagePart& part : turn.parts) {
        if (part.type == "text") text += part.value;
    }
    return text;
}

// Fills the request field by field and throws at the first one that fails, so a body with several
// faults is answered with the earliest in this order. The chat flag chooses between messages and
// prompt; the sampling, stop and format fields below are read the same way for both.
GenerationRequest parse_generation_request(const std::string& body_text, bool chat, const ServerOptions& options) {
    // The pointers from field() refer into this value, so it has to stay alive and unchanged until
    // the function returns.
    const json body = parse_body(body_text);
    GenerationRequest request;
    request.chat = chat;
    request.model = model_of(body);
    if (chat) {
        const json* messages = field(body, "messages");
        if (messages == nullptr) throw bad_field("messages", "is required");
        if (!messages->is_array() || messages->empty()) throw bad_field("messages", "must be a non-empty array");
        if (messages->size() > options.max_messages) {
            throw bad_field("messages", "has " + std::to_string(messages->size()) + " entries; at most " +
                                            std::to_string(options.max_messages) + " are allowed");
        }
        // Declared outside the loop so that the media limit covers all messages together.
        size_t media = 0;
        for (size_t i = 0; i < messages->size(); ++i) {
            request.messages.push_back(parse_message((*messages)[i], i, media, options));
        }
    } else {
        const json* prompt = field(body, "prompt");
        if (prompt == nullptr) throw bad_field("prompt", "is required");
        if (prompt->is_string()) {
            request.prompt = text_of(*prompt, "prompt");
        } else if (prompt->is_array() && prompt->size() == 1 && (*prompt)[0].is_string()) {
            request.prompt = text_of((*prompt)[0], "prompt[0]");
        } else {
            throw bad_field("prompt", "must be a string (or an array of one string)");
        }
        if (flag(body, "echo", false)) throw bad_field("echo", "is not supported");
        // Any suffix other than null is refused, even an empty string, whereas an echo of false is
        // let through above.
        if (field(body, "suffix") != nullptr) throw bad_field("suffix", "is not supported");
    }
    for (const char* name : {"n", "best_of"}) {
        const json* count = field(body, name);
        // The type is tested first, so 1.0 is refused although it equals 1; null passes as absent.
        if (count != nullptr && !(count->is_number_integer() && count->get<int64_t>() == 1)) {
            throw bad_field(name, "must be 1 (one choice per request), got " + brief(*count));
        }
    }
    parse_max_tokens(body, request, options);
    parse_stop(body, request, options);
    // The fallbacks are the neutral settings: temperature and top_p of 1 leave the distribution as
    // it is, and penalties of 0 add nothing.
    request.temperature = number_in(body, "temperature", 0.0, 2.0, 1.0f);
    request.top_p = number_in(body, "top_p", 0.0, 1.0, 1.0f);
    request.presence_penalty = number_in(body, "presence_penalty", -2.0, 2.0, 0.0f);
    request.frequency_penalty = number_in(body, "frequency_penalty", -2.0, 2.0, 0.0f);
    if (const json* seed = field(body, "seed"); seed != nullptr) {
        if (!seed->is_number_integer()) throw bad_field("seed", "must be a whole number, got " + brief(*seed));
        // Any 64-bit seed; kavio takes a positive 31-bit one.
        const uint64_t bits = seed->is_number_unsigned() ? seed->get<uint64_t>()
                                                         : static_cast<uint64_t>(seed->get<int64_t>());
        // The remainder lies in 0 to 2147483646, and adding 1 makes it 1 to 2147483647, so the
        // result is never zero or negative. Seed 0 gives 1, 42 gives 43 and -1 gives 4; 2147483647
        // gives 1 again, so different seeds can coincide.
        request.seed = static_cast<int32_t>(bits % static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) + 1;
    }
    parse_response_format(body, request);
    parse_logit_bias(body, request);
    parse_chat_extras(body, request);
    request.stream = flag(body, "stream", false);
    // Read whether or not stream is set, so a malformed stream_options is refused for a plain
    // request too.
    if (const json* stream_options = field(body, "stream_options"); stream_options != nullptr) {
        if (!stream_options->is_object()) throw bad_field("stream_options", "must be an object");
        request.include_usage = flag(*stream_options, "include_usage", false);
    }
    return request;
}

} // namespace kavio_serve
