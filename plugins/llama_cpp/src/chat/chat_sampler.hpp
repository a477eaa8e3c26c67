// The sampler of a chat: the request's chain (make_sampler_chain) behind the
// grammar that the template's family defines, combined as llama.cpp's own
// sampler combines them: a lazy grammar waits for its triggers (words,
// patterns, tokens) before it constrains anything, and is held back while
// the model reasons (between the template's thinking tags), so that a
// trigger inside the reasoning starts nothing; a grammar that is not lazy
// (a required call, a response format) constrains from the first token, the
// generation prompt the template already wrote fed to it first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <llama.h>

#include "kavio/kavio.h"
#include "llama_handles.hpp"

namespace kavio::llama_plugin {

struct ChatGrammar {
    std::string grammar;  // GBNF, start rule "root"; empty = none
    bool lazy = false;
    std::vector<std::string> trigger_patterns;  // regular expressions over the generated text
    std::vector<llama_token> trigger_tokens;
    std::vector<llama_token> prefill;  // the generation prompt's tokens
    std::vector<llama_token> thinking_start;
    std::vector<std::vector<llama_token>> thinking_ends;
};

// A fresh sampler for one chat generation. Without a grammar it is
// make_sampler_chain's chain for config; with one, config's own grammar
// sources must be unset (a request's grammar and tools do not mix). The chain's penalties are primed with the prompt's
// tail (prime_sampler) unless config has a grammar of its own. nullptr with
// status on failure: make_sampler_chain's codes, NOT_SUPPORTED (logged) when
// llama.cpp refuses the template's grammar or its generation prompt.
SamplerPtr make_chat_sampler(const llama_vocab* vocab, const kavio_SamplerConfig* config,
                             const ChatGrammar& grammar, const llama_token* prompt, size_t prompt_count,
                             int32_t& status);

}  // namespace kavio::llama_plugin
