/*
 * Turns a caller's token biases into llama.cpp records and wraps a sampler chain so that they act
 * before it. The wrapping does no range check of its own and relies on a list checked beforehand.
 */
#include "generation/logit_bias.hpp"

#include "kavio/logging.hpp"

namespace kavio::llama_plugin {

int32_t checked_logit_bias(const llama_vocab* vocab, const kavio_LogitBiasInput* input, const char* who,
                           std::vector<llama_logit_bias>& out) {
    // A count of 0 passes even with NULL entries and empties out, which clears earlier biases. A
    // negative count must stop here, before the cast in reserve.
    if (input == nullptr || input->count < 0 || (input->count > 0 && input->entries == nullptr)) {
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    const int32_t n_vocab = llama_vocab_n_tokens(vocab);
    std::vector<llama_logit_bias> biases;
    biases.reserve(static_cast<size_t>(input->count));
    for (int32_t i = 0; i < input->count; ++i) {
        const kavio_LogitBias& entry = input->entries[i];
        if (entry.token < 0 || entry.token >= n_vocab) {
            KAVIO_ERROR("{}: logit bias entry {} names token {}, outside the vocabulary of {} tokens", who, i,
                        entry.token, n_vocab);
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        biases.push_back({entry.token, entry.bias});
    }
    out = std::move(biases);
    return KAVIO_OK;
}

SamplerPtr with_logit_bias(SamplerPtr chain, const llama_vocab* vocab, const std::vector<llama_logit_bias>& biases) {
    if (!chain || biases.empty()) return chain;
    SamplerPtr outer(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    llama_sampler* bias = llama_sampler_init_logit_bias(llama_vocab_n_tokens(vocab),
                                                        static_cast<int32_t>(biases.size()), biases.data());
    // The bias sampler has no owner yet, so it is freed by hand; outer and chain free themselves.
    if (!outer || bias == nullptr) {
        if (bias != nullptr) llama_sampler_free(bias);
        return nullptr;
    }
    llama_sampler_chain_add(outer.get(), bias);
    // The outer chain owns what is added to it, hence release(). Samplers run in the order added,
    // so the biases come first.
    llama_sampler_chain_add(outer.get(), chain.release());
    return outer;
}

}  // namespace kavio::llama_plugin
