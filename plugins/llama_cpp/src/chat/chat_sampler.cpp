/*
 * Builds the token sampler for one chat generation: the request's own chain and, when the template
 * has a grammar, a gate in front of it that runs the grammar and follows the reasoning.
 * make_chat_sampler makes the chain, then the gate, then moves the chain's samplers in behind it.
 * While generating, gate_apply narrows the candidates and gate_accept takes in the chosen token;
 * both ask Gate whether the grammar applies at that moment. Ownership runs one way: the Gate
 * belongs to its llama_sampler and that one to the returned chain, so freeing the chain frees them
 * all.
 */
#include "chat/chat_sampler.hpp"

#include <climits>
#include <exception>

#include <reasoning-budget.h>

#include "generation/sampler.hpp"
#include "kavio/logging.hpp"

namespace kavio::llama_plugin {
namespace {

// The grammar and the reasoning watch, as the first sampler of the chain.
struct Gate {
    llama_sampler* grammar = nullptr;
    llama_sampler* reasoning = nullptr;  // a reasoning budget without a budget: only tells where reasoning is
    bool lazy = false;

    // Either pointer may still be null: a gate that make_gate gives up halfway is destroyed here
    // too.
    ~Gate() {
        if (grammar != nullptr) llama_sampler_free(grammar);
        if (reasoning != nullptr) llama_sampler_free(reasoning);
    }

    // As llama.cpp's common sampler: a lazy grammar applies only outside
    // the reasoning.
    bool grammar_applies() const {
        // Without a reasoning watch, or with a grammar that is not lazy, no state is asked.
        // Otherwise IDLE means that no reasoning has begun and DONE that it is over; in the states
        // between, the grammar neither sees nor limits tokens.
        if (reasoning == nullptr || !lazy) return true;
        const common_reasoning_budget_state state = common_reasoning_budget_get_state(reasoning);
        return state == REASONING_BUDGET_IDLE || state == REASONING_BUDGET_DONE;
    }
};

Gate& gate_of(const llama_sampler* sampler) { return *static_cast<Gate*>(sampler->ctx); }

const char* gate_name(const llama_sampler*) { return "kavio-chat-grammar"; }

void gate_accept(llama_sampler* sampler, llama_token token) {
    Gate& gate = gate_of(sampler);
    // Read before the token is accepted, as accepting it may change the state. The token that
    // completes the end of the reasoning thus counts as reasoning and reaches the grammar through
    // the end match only, not a second time at the bottom.
    const bool applies = gate.grammar_applies();
    if (gate.reasoning != nullptr) {
        llama_sampler_accept(gate.reasoning, token);
        // The end of the reasoning may hold a trigger: the grammar sees it.
        if (!applies && common_reasoning_budget_get_state(gate.reasoning) == REASONING_BUDGET_DONE) {
            if (const llama_tokens* end = common_reasoning_budget_get_end_match(gate.reasoning)) {
                // The whole match is replayed: if the end is three tokens long, the first two were
                // held back when they came, and the grammar now gets all three in order.
                for (const llama_token t : *end) llama_sampler_accept(gate.grammar, t);
            }
        }
    }
    if (applies) llama_sampler_accept(gate.grammar, token);
}

void gate_apply(llama_sampler* sampler, llama_token_data_array* candidates) {
    Gate& gate = gate_of(sampler);
    // The reasoning sampler is not applied here: it follows the tokens but leaves the candidates
    // as they are.
    if (gate.grammar_applies()) llama_sampler_apply(gate.grammar, candidates);
}

void gate_reset(llama_sampler* sampler) {
    Gate& gate = gate_of(sampler);
    llama_sampler_reset(gate.grammar);
    if (gate.reasoning != nullptr) llama_sampler_reset(gate.reasoning);
}

void gate_free(llama_sampler* sampler) { delete static_cast<Gate*>(sampler->ctx); }

llama_sampler_i make_gate_interface() {
    llama_sampler_i i{};  // the backend sampling slots stay empty
    i.name = gate_name;
    i.accept = gate_accept;
    i.apply = gate_apply;
    i.reset = gate_reset;
    i.free = gate_free;
    return i;
}

// Samplers are given the address of this table, so it has static storage and outlives each of
// them.
llama_sampler_i gate_interface = make_gate_interface();

llama_sampler* make_grammar(const llama_vocab* vocab, const ChatGrammar& g) {
    if (!g.lazy) return llama_sampler_init_grammar(vocab, g.grammar.c_str(), "root");
    std::vector<const char*> patterns;
    patterns.reserve(g.trigger_patterns.size());
    for (const std::string& pattern : g.trigger_patterns) patterns.push_back(pattern.c_str());
    return llama_sampler_init_grammar_lazy_patterns(vocab, g.grammar.c_str(), "root", patterns.data(),
                                                    patterns.size(), g.trigger_tokens.data(),
                                                    g.trigger_tokens.size());
}

// The gate for g, or nullptr (logged).
std::unique_ptr<Gate> make_gate(const llama_vocab* vocab, const ChatGrammar& g) {
    auto gate = std::make_unique<Gate>();
    gate->lazy = g.lazy;
    try {
        gate->grammar = make_grammar(vocab, g);
        if (gate->grammar == nullptr) {
            KAVIO_ERROR("llama_cpp: llama.cpp refuses the grammar it made for the chat template's tools");
            return nullptr;
        }
        if (!g.lazy) {
            // These tokens are already in the prompt. Without this the grammar would still stand
            // at its root and expect the model to write them again.
            for (const llama_token token : g.prefill) llama_sampler_accept(gate->grammar, token);
        }
        // Both ends of the reasoning must be known to watch it. If one is missing, reasoning stays
        // null and a lazy grammar looks for its triggers everywhere.
        if (g.lazy && !g.thinking_start.empty() && !g.thinking_ends.empty()) {
            gate->reasoning = common_reasoning_budget_init(vocab, {g.thinking_start}, g.thinking_ends, {}, INT_MAX);
            // A generation prompt that already opens the thinking tag puts the watch inside the
            // reasoning before the first generated token.
            for (const llama_token token : g.prefill) llama_sampler_accept(gate->reasoning, token);
        }
    } catch (const std::exception& e) {
        KAVIO_ERROR("llama_cpp: the chat template's grammar cannot start: {}", e.what());
        return nullptr;
    }
    return gate;
}

}  // namespace

SamplerPtr make_chat_sampler(const llama_vocab* vocab, const kavio_SamplerConfig* config,
                             const ChatGrammar& grammar, const llama_token* prompt, size_t prompt_count,
                             int32_t& status) {
    bool own_grammar = false;
    SamplerPtr chain = make_sampler_chain(vocab, config, status, own_grammar);
    if (!chain) return nullptr;
    if (!own_grammar && prompt_count > 0) prime_sampler(chain.get(), prompt, prompt_count);
    if (grammar.grammar.empty()) return chain;

    std::unique_ptr<Gate> gate = make_gate(vocab, grammar);
    if (!gate) {
        status = KAVIO_ERROR_NOT_SUPPORTED;
        return nullptr;
    }
    SamplerPtr combined(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    // If either allocation fails, first is null and gate still owns the Gate, which is why it is
    // released only after the check.
    llama_sampler* first = combined ? llama_sampler_init(&gate_interface, gate.get()) : nullptr;
    if (first == nullptr) {
        status = KAVIO_ERROR_OUT_OF_MEMORY;
        return nullptr;
    }
    gate.release();  // owned by first
    llama_sampler_chain_add(combined.get(), first);
    // Index -1 asks llama.cpp for the chain itself and gives null for a sampler that is not a
    // chain.
    if (llama_sampler_chain_get(chain.get(), -1) == nullptr) {
        llama_sampler_chain_add(combined.get(), chain.release());  // a lone sampler (greedy)
    } else {
        // Removing index 0 moves the others up, so their order is kept: a, b, c become gate, a, b,
        // c. Each removal also hands over ownership, and the emptied chain is freed on return.
        while (llama_sampler_chain_n(chain.get()) > 0) {
            llama_sampler_chain_add(combined.get(), llama_sampler_chain_remove(chain.get(), 0));
        }
    }
    status = KAVIO_OK;
    return combined;
}

}  // namespace kavio::llama_plugin
