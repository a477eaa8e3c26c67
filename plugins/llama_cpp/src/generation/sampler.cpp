/*
 * Turns one request's sampling settings into a llama.cpp sampler chain, checking them before
 * anything is built. At most one grammar source becomes GBNF text, is bounded and goes into the
 * chain first; penalties follow, and a greedy or random pick comes last. The chain owns each
 * sampler added to it, so an early return needs no cleanup of its own. Priming replays prompt
 * tokens into a finished chain and shares the penalty window's length with the builder.
 */
#include "generation/sampler.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "checks/grammar_bounds.hpp"
#include "checks/text_file.hpp"
#include "generation/schema_grammar.hpp"
#include "given.hpp"
#include "kavio/logging.hpp"

namespace kavio::llama_plugin {
namespace {

// Both the length of the penalty history and the number of prompt tokens worth replaying: older
// ones would have dropped out of the window.
constexpr int32_t kPenaltyWindow = 64;

// NaN fails every comparison and infinity exceeds max(), so one test rejects both.
bool finite(float value) noexcept {
    return std::fabs(value) <= std::numeric_limits<float>::max();
}

// The explicit finite() calls matter for the penalties and the temperature, which have no upper
// bound here. Zero is accepted throughout and mostly means "off" in make_sampler_chain.
bool settings_valid(const kavio_SamplerConfig& c) noexcept {
    return c.top_k >= 0 && finite(c.temperature) && c.temperature >= 0.0f && finite(c.top_p) &&
           c.top_p >= 0.0f && c.top_p <= 1.0f && finite(c.min_p) && c.min_p >= 0.0f &&
           c.min_p <= 1.0f && finite(c.repetition_penalty) && c.repetition_penalty >= 0.0f &&
           finite(c.presence_penalty) && finite(c.frequency_penalty);
}

}  // namespace

// Every rule for a token of JSON ends in ws, and ws allows one space or one newline with at most
// 20 blanks, so a model cannot pad its output forever. The integer part has at most 16 digits and
// no leading zero: 10 matches, 01 does not. Strings exclude raw control characters, which must be
// escaped.
const char* const kJsonObjectGrammar = R"(
root   ::= object
value  ::= object | array | string | number | ("true" | "false" | "null") ws
object ::= "{" ws (string ":" ws value ("," ws string ":" ws value)*)? "}" ws
array  ::= "[" ws (value ("," ws value)*)? "]" ws
string ::= "\"" ([^"\\\x7F\x00-\x1F] | "\\" (["\\bfnrt] | "u" [0-9a-fA-F]{4}))* "\"" ws
number ::= ("-"? ([0-9] | [1-9] [0-9]{0,15})) ("." [0-9]+)? ([eE] [-+]? [0-9] [0-9]{0,15})? ws
ws     ::= | " " | "\n" [ \t]{0,20}
)";

SamplerPtr make_sampler_chain(const llama_vocab* vocab, const kavio_SamplerConfig* config,
                              int32_t& status, bool& has_grammar, bool log_invalid_grammar) {
    // Both results are set before the first return, so callers never read stale values.
    status = KAVIO_OK;
    has_grammar = false;
    if (config == nullptr) {
        SamplerPtr greedy(llama_sampler_init_greedy());
        if (!greedy) status = KAVIO_ERROR_OUT_OF_MEMORY;
        return greedy;
    }
    const kavio_SamplerConfig& c = *config;
    if (!settings_valid(c)) {
        status = KAVIO_ERROR_INVALID_ARGUMENT;
        return nullptr;
    }
    SamplerPtr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    if (!chain) {
        status = KAVIO_ERROR_OUT_OF_MEMORY;
        return nullptr;
    }
    // json_mode is counted by its raw byte, not as a truth value: a byte of 2 makes the sum exceed
    // 1 and is refused like two sources given together.
    const int sources = int(given(c.grammar)) + int(given(c.grammar_path)) +
                        int(*reinterpret_cast<const unsigned char*>(&c.json_mode)) +
                        int(given(c.json_schema));
    if (sources > 1) {
        status = KAVIO_ERROR_INVALID_ARGUMENT;
        return nullptr;
    }

    std::string grammar;
    if (given(c.grammar)) {
        grammar = c.grammar;
    } else if (given(c.grammar_path)) {
        if (!read_text_file(c.grammar_path, grammar)) {
            status = KAVIO_ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
    } else if (c.json_mode) {
        grammar = kJsonObjectGrammar;
    } else if (given(c.json_schema)) {
        grammar = schema_to_gbnf(c.json_schema, status);
        if (grammar.empty()) {
            // Keeps a more specific code if one was set, and makes sure an empty grammar is not
            // returned as success.
            if (status == KAVIO_OK) status = KAVIO_ERROR_INVALID_ARGUMENT;
            return nullptr;
        }
    }
    if (!grammar.empty()) {
        // With at most one source given, a given json_schema must be the one the grammar came
        // from.
        const char* what = given(c.json_schema) ? "grammar made from the JSON Schema" : "grammar";
        if (!grammar_within_bounds(grammar, what)) {
            status = KAVIO_ERROR_INVALID_ARGUMENT;
            return nullptr;
        }
        llama_sampler* constrained = llama_sampler_init_grammar(vocab, grammar.c_str(), "root");
        if (constrained == nullptr) {
            if (log_invalid_grammar) KAVIO_ERROR("llama_cpp: invalid GBNF grammar");
            status = KAVIO_ERROR_INVALID_ARGUMENT;
            return nullptr;
        }
        // The grammar precedes top-k and top-p so that they choose among tokens it allows; after
        // them, every survivor could be one it forbids.
        llama_sampler_chain_add(chain.get(), constrained);
        has_grammar = true;
    }

    // A repetition penalty of 0 means unset. Presence or frequency penalties may still be wanted
    // then, so the other branch passes 1.0, which leaves repeated tokens unscaled.
    if (c.repetition_penalty > 0.0f) {
        llama_sampler_chain_add(chain.get(),
                                llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), kPenaltyWindow, c.repetition_penalty,
                                                             c.frequency_penalty,
                                                             c.presence_penalty));
    } else if (c.presence_penalty != 0.0f || c.frequency_penalty != 0.0f) {
        llama_sampler_chain_add(chain.get(),
                                llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), kPenaltyWindow, 1.0f,
                                                             c.frequency_penalty,
                                                             c.presence_penalty));
    }

    // Temperature 0 means the most likely token, so the random-pick settings are skipped; the
    // grammar and penalties above still apply.
    if (c.temperature == 0.0f) {
        llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
    } else {
        if (c.top_k > 0) llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(c.top_k));
        // At 1 top-p would keep everything and 0 means off, so neither adds a sampler. The 1
        // passed along keeps at least one candidate.
        if (c.top_p > 0.0f && c.top_p < 1.0f) {
            llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(c.top_p, 1));
        }
        if (c.min_p > 0.0f) llama_sampler_chain_add(chain.get(), llama_sampler_init_min_p(c.min_p, 1));
        llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(c.temperature));
        // Zero and negative seeds select llama.cpp's default, which asks for a random seed; a
        // positive one is cut to its low 32 bits.
        const uint32_t seed = c.seed <= 0 ? LLAMA_DEFAULT_SEED : static_cast<uint32_t>(c.seed);
        llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(seed));
    }
    return chain;
}

void prime_sampler(llama_sampler* chain, const llama_token* prompt, size_t count) {
    // With 100 prompt tokens this starts at 36 and accepts 36 to 99 in order; with 64 or fewer it
    // accepts them all.
    const size_t first = count > kPenaltyWindow ? count - kPenaltyWindow : 0;
    for (size_t i = first; i < count; ++i) llama_sampler_accept(chain, prompt[i]);
}

}  // namespace kavio::llama_plugin
