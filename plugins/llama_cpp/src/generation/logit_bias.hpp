// The logit biases a handle's generations apply (kavio_llm_set_logit_bias,
// kavio_vlm_set_logit_bias): checked against the vocabulary when they are
// set, and put in front of each generation's sampler chain.
#pragma once

#include <cstdint>
#include <vector>

#include <llama.h>

#include "kavio/kavio.h"
#include "llama_handles.hpp"

namespace kavio::llama_plugin {

// The entries of input as llama.cpp's records, every token inside the
// vocabulary. KAVIO_OK, or INVALID_ARGUMENT with an error line (prefix who)
// naming the first entry outside it (out unchanged then).
int32_t checked_logit_bias(const llama_vocab* vocab, const kavio_LogitBiasInput* input, const char* who,
                           std::vector<llama_logit_bias>& out);

// chain with the biases applied before it (a chain of llama.cpp's logit-bias
// sampler and chain); chain itself when there are none or it is NULL.
// nullptr when the outer chain cannot be made.
SamplerPtr with_logit_bias(SamplerPtr chain, const llama_vocab* vocab, const std::vector<llama_logit_bias>& biases);

}  // namespace kavio::llama_plugin
