// One pass over a request body's text: nesting depth and value count.
#include "json_bounds.hpp"

namespace kavio_serve {

std::string check_json_bounds(std::string_view text, std::size_t max_depth, std::size_t max_values) {
    std::size_t depth = 0;
    std::size_t values = text.empty() ? 0 : 1; // the top-level value
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > max_depth) {
                return "arrays and objects nest deeper than " + std::to_string(max_depth) + " levels (at byte " +
                       std::to_string(i) + ")";
            }
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        case ',':
        case ':':
            // Each separates one more value (or a member's name from its value).
            if (++values > max_values) {
                return "it holds more than " + std::to_string(max_values) + " values and member names (at byte " +
                       std::to_string(i) + ")";
            }
            break;
        default:
            break;
        }
    }
    return {};
}

} // namespace kavio_serve
