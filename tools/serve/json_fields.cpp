// Parsing a body within its bounds, and the string fields of a request.
#include "json_fields.hpp"

#include "api_error.hpp"
#include "json_bounds.hpp"

namespace kavio_serve {

using nlohmann::json;

// The bounds check works on raw text, so an oversized body is refused before any value tree is
// built. Callers can rely on getting an object, never an array or a bare value.
json parse_body(const std::string& body) {
    if (const std::string refused = check_json_bounds(body); !refused.empty()) {
        throw ApiError(400, "the request body is refused: " + refused, "", "", "invalid_json");
    }
    // The false argument turns off the parser's exceptions: malformed text gives a discarded
    // value, which the next check turns into a 400.
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) throw ApiError(400, "the request body is not valid JSON", "", "", "invalid_json");
    if (!parsed.is_object()) throw ApiError(400, "the request body must be a JSON object", "", "", "invalid_json");
    return parsed;
}

// The result points into object, so it is good only while that object lives unchanged. An explicit
// null counts as absent, so {"stop": null} takes the default path.
const json* field(const json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string brief_text(const std::string& text) {
    if (text.size() <= kMaxEchoBytes) return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    // text[end] is the first byte to be dropped. With a three-byte character at bytes 63 to 65,
    // byte 64 is a continuation byte, so end moves back to 63 and the whole character goes.
    size_t end = kMaxEchoBytes;
    // Back to the start of a UTF-8 character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return json(text.substr(0, end)).dump(-1, ' ', false, json::error_handler_t::replace) + "...";
}

std::string brief(const json& value) {
    switch (value.type()) {
    case json::value_t::string:
        return brief_text(value.get_ref<const std::string&>());
    case json::value_t::array:
        return "an array of " + std::to_string(value.size()) + " entries";
    case json::value_t::object:
        return "an object of " + std::to_string(value.size()) + " members";
    case json::value_t::binary:
    case json::value_t::discarded:
        return value.type_name();
    default:
        return value.dump(); // a number, a boolean or null: short and flat
    }
}

std::string text_of(const json& value, const std::string& where) {
    if (!value.is_string()) throw bad_field(where, "must be a string, got " + brief(value));
    const std::string& text = value.get_ref<const std::string&>();
    if (const size_t nul = text.find('\0'); nul != std::string::npos) {
        throw bad_field(where, "holds a NUL character (\\u0000) at byte " + std::to_string(nul) +
                                   "; text may not contain NUL");
    }
    return text;
}

std::string model_of(const json& body) {
    const json* model = field(body, "model");
    return model == nullptr ? std::string() : text_of(*model, "model");
}

} // namespace kavio_serve
