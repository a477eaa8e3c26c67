// Limits on the shape of a Jinja chat template. llama.cpp's Jinja engine
// parses and runs a template by recursion, one level per nested bracket,
// block or operator, with no depth limit of its own; these limits bound that
// depth (run_on_large_stack gives it a stack of known size) before the
// engine sees the template.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <jinja/lexer.h>

namespace kavio::llama_plugin {

// Largest template the Jinja engine is given, in bytes (the largest chat
// templates models ship are a few tens of KiB).
inline constexpr std::size_t kMaxJinjaTemplateBytes = 1024u * 1024;

// Most tokens in one {{ ... }} or {% ... %} tag: an operator chain in a tag
// nests one level per operator (real tags have tens of tokens).
inline constexpr std::size_t kMaxJinjaTagTokens = 4096;

// Deepest nesting of open blocks (if, elif, for, macro, call, filter, block
// set, generation) plus brackets within a tag (real templates nest below 15).
inline constexpr std::size_t kMaxJinjaNesting = 128;

// "" when the lexer's tokens keep within kMaxJinjaTagTokens and
// kMaxJinjaNesting, else a sentence naming the limit that is exceeded.
std::string check_jinja_shape(const std::vector<jinja::token>& tokens);

}  // namespace kavio::llama_plugin
