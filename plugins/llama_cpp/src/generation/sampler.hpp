// The sampler chain of one generation, built from a request's settings.
#pragma once

#include <cstdint>

#include <llama.h>

#include "kavio/kavio.h"
#include "llama_handles.hpp"

namespace kavio::llama_plugin {

// The built-in grammar that accepts exactly one JSON object.
extern const char* const kJsonObjectGrammar;

// A fresh chain for config (NULL = greedy). On failure returns nullptr with
// the reason in status; on success status is KAVIO_OK and has_grammar tells
// whether a grammar constrains the output. A grammar llama.cpp rejects is
// logged unless log_invalid_grammar is false.
SamplerPtr make_sampler_chain(const llama_vocab* vocab, const kavio_SamplerConfig* config,
                              int32_t& status, bool& has_grammar, bool log_invalid_grammar = true);

// Primes a chain without a grammar with the tail of the prompt, so that the
// penalty window starts filled.
void prime_sampler(llama_sampler* chain, const llama_token* prompt, size_t count);

}  // namespace kavio::llama_plugin
