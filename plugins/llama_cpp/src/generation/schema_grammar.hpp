// JSON Schema text to a GBNF grammar.
#pragma once

#include <cstdint>
#include <string>

namespace kavio::llama_plugin {

// The GBNF grammar for a JSON Schema, after the schema text has been checked
// against the bounds of grammar_bounds.hpp. On failure logs the reason, sets
// status to KAVIO_ERROR_INVALID_ARGUMENT and returns ""; status is left alone
// on success.
std::string schema_to_gbnf(const char* schema_text, int32_t& status);

}  // namespace kavio::llama_plugin
