// The bounds of a request body's JSON, checked on its text before it is
// parsed: how deep arrays and objects nest, and how many values and member
// names it holds. The JSON library parses any depth, but copying, dumping or
// comparing a value recurses once per level, so a body nested 60,000 deep
// would overflow the stack of the thread that touches it; and a few bytes per
// value of text become tens of bytes per value in memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavio_serve {

// Deepest nesting of arrays and objects in a request body. A JSON Schema in
// response_format sits three levels down and may itself nest 128 levels (the
// runtime's limit), so this leaves room for it.
inline constexpr std::size_t kMaxJsonDepth = 160;
// Most values and member names in a request body (a member counts twice, its
// name and its value): 2 Mi, about 64 MiB of parsed values at most.
inline constexpr std::size_t kMaxJsonValues = std::size_t{1} << 21;

// "" when text stays within the bounds; else why not, naming the limit and
// the byte offset where it was passed. Strings (with their escapes) are
// skipped; text that is not JSON at all passes here and fails the parser.
std::string check_json_bounds(std::string_view text, std::size_t max_depth = kMaxJsonDepth,
                              std::size_t max_values = kMaxJsonValues);

} // namespace kavio_serve
