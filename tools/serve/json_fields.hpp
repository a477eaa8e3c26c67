// What every request handler reads a body with: the parse with its bounds
// (json_bounds.hpp), string fields without NUL characters, the model name,
// and a short rendering of a value for error messages (a refusal never echoes
// more than a few dozen bytes of what the client sent).
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace kavio_serve {

// Parses a request body after check_json_bounds. Throws ApiError 400 for a
// body past the bounds (naming the limit), malformed JSON or a non-object.
nlohmann::json parse_body(const std::string& body);

// The value of an optional member; nullptr when it is absent or null.
const nlohmann::json* field(const nlohmann::json& object, const char* name);

// At most this many bytes of a client's text appear in an error message.
inline constexpr std::size_t kMaxEchoBytes = 64;

// A value as an error message shows it: a string quoted and cut to
// kMaxEchoBytes (on a UTF-8 boundary, with "..."), a number or literal as
// JSON, an array or object by its type and size. Never recurses.
std::string brief(const nlohmann::json& value);
// A client's text cut to kMaxEchoBytes, quoted.
std::string brief_text(const std::string& text);

// The string value of a field. Throws ApiError 400 naming where when it is
// not a string or holds a NUL character (the C interface ends text at NUL,
// which would cut the input silently).
std::string text_of(const nlohmann::json& value, const std::string& where);

// The optional "model" field: "" when absent or null; 400 when not a string.
std::string model_of(const nlohmann::json& body);

} // namespace kavio_serve
