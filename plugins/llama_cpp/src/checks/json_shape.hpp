// The shape of a JSON text measured before any parser sees it, with one
// linear scan: the brackets it opens and closes and the entries each array
// or object holds (brackets and commas inside strings do not count; a
// malformed text is scanned as it is, its parser refuses it later).
// llama.cpp's schema converter and Jinja engine recurse over JSON values, so
// their nesting and size are bounded here first.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace kavio::llama_plugin {

// Calls, in text order, visitor.open(object, depth) for each [ or { (depth:
// its level, 1 for the outermost), visitor.close() for each ] or }, and
// visitor.entry(object, depth) when an entry of the innermost open array or
// object starts (its first value, and each comma). Each returns false to
// stop the scan; scan_json then returns false.
template <typename Visitor>
bool scan_json(std::string_view text, Visitor& visitor) {
    std::vector<std::pair<bool, bool>> open;  // per open bracket: an object, its first entry seen
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == ']' || c == '}') {
            if (!open.empty()) open.pop_back();
            if (!visitor.close()) return false;
            continue;
        }
        if (!open.empty() && (c == ',' || !open.back().second)) {
            open.back().second = true;
            if (!visitor.entry(open.back().first, open.size())) return false;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (!visitor.open(c == '{', open.size() + 1)) return false;
            open.emplace_back(c == '{', false);
        }
    }
    return true;
}

struct JsonShape {
    std::size_t depth = 0;        // deepest nesting of [ and { (0 for a scalar)
    std::size_t top_entries = 0;  // entries of the outermost array or object
};

JsonShape measure_json(std::string_view text);

}  // namespace kavio::llama_plugin
