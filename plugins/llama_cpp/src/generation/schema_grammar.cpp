/*
 * Converts JSON Schema text to GBNF with llama.cpp's converter, once a bounded parse has accepted
 * it; every failure meets at the one exit that sets status.
 */
#include "generation/schema_grammar.hpp"

#include <exception>

#include <json-schema-to-grammar.h>

#include "checks/grammar_bounds.hpp"
#include "kavio/kavio.h"
#include "kavio/logging.hpp"

namespace kavio::llama_plugin {

std::string schema_to_gbnf(const char* schema_text, int32_t& status) {
    common_json schema;
    if (parse_bounded_schema(schema_text != nullptr ? schema_text : "", schema)) {
        try {
            // force_gbnf keeps the result in the format llama_sampler_init_grammar parses,
            // whatever grammar backend llama.cpp was built with.
            return json_schema_to_grammar(schema, /*force_gbnf=*/true);
        } catch (const std::exception& e) {
            KAVIO_ERROR("llama_cpp: JSON Schema rejected: {}", e.what());
        } catch (...) {
            KAVIO_ERROR("llama_cpp: JSON Schema rejected: {}", "unknown error");
        }
    }
    status = KAVIO_ERROR_INVALID_ARGUMENT;
    return {};
}

}  // namespace kavio::llama_plugin
