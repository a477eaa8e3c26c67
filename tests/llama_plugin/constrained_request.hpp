// The request the grammar tests generate under a constraint: the prompt
// tokens {1, 266, 271} sampled with the sampler under test (a grammar, a JSON
// Schema or JSON mode), at most max_tokens tokens.
#pragma once

#include "plugin_session.hpp"

namespace llama_e2e {

inline Request constrained(const kavio_SamplerConfig* sampler, int32_t max_tokens) {
    Request request;
    request.tokens = {1, 266, 271};
    request.max_tokens = max_tokens;
    request.sampler = sampler;
    return request;
}

}  // namespace llama_e2e
