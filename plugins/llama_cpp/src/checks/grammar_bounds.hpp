// The bounds a GBNF grammar or a JSON Schema must keep before llama.cpp sees
// it. llama.cpp's GBNF parser, its left-recursion check and its schema
// converter recurse (a deep text overflows the stack), and their time and
// memory grow with the number of rules, alternatives and properties, so the
// texts are measured here first with small iterative scanners.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <json.h>  // llama.cpp common's JSON value

namespace kavio::llama_plugin {

// Largest grammar or schema text, in bytes (the grammar file bound too).
inline constexpr size_t kMaxGrammarTextBytes = 4u * 1024 * 1024;
// Deepest nesting of parentheses in a grammar.
inline constexpr size_t kMaxGrammarNesting = 256;
// Most rules a grammar may produce: named rules, parenthesised groups and the
// helper rules llama.cpp writes for each repetition (*, +, ?, {m,n}).
// llama.cpp's left-recursion check recurses once per rule of a chain, so this
// also bounds the stack a grammar takes on the caller's thread (under 1 MiB).
inline constexpr size_t kMaxGrammarRules = 4096;
// Most alternatives written in a grammar, over all rules and groups.
inline constexpr size_t kMaxGrammarAlternatives = 16384;
// Most grammar elements (characters, ranges, references) after llama.cpp
// has expanded the repetitions.
inline constexpr size_t kMaxGrammarElements = 1u << 20;

// Deepest nesting of brackets ([ and {) in a JSON Schema text.
inline constexpr size_t kMaxSchemaNesting = 128;
// Most values (objects, arrays, strings, numbers, ...) in a JSON Schema.
inline constexpr size_t kMaxSchemaNodes = 65536;
// Most entries in one JSON object of a schema.
inline constexpr size_t kMaxSchemaObjectEntries = 1024;
// Most entries in one "properties" object.
inline constexpr size_t kMaxSchemaProperties = 256;
// Most values in one "enum".
inline constexpr size_t kMaxSchemaEnumValues = 4096;
// Most "$ref" entries in a JSON Schema.
inline constexpr size_t kMaxSchemaRefs = 1024;
// Longest "pattern" string, in bytes (the converter recurses on its groups).
inline constexpr size_t kMaxSchemaPatternBytes = 4096;

// True when the GBNF text keeps every grammar bound above. Otherwise logs
// the bound it breaks ("llama_cpp: <what> nests deeper than 256 levels", ...)
// and returns false. what names the text in the log line ("grammar").
bool grammar_within_bounds(std::string_view text, const char* what);

// Parses a JSON Schema text into schema when it keeps every schema bound
// above and is valid JSON. Otherwise logs why and returns false. The text is
// measured before nlohmann json parses it.
bool parse_bounded_schema(std::string_view text, common_json& schema);

}  // namespace kavio::llama_plugin
