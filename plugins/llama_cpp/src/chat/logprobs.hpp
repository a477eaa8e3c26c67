// Log-probabilities of generated tokens: each token's log_softmax under the
// raw logits of its step, with the most likely alternatives, kept for the
// streamed deltas and handed out as one block of the C heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <llama.h>

#include "kavio/kavio.h"

namespace kavio::llama_plugin {

// Which special tokens show in generated text (llama.cpp's preserved tokens
// of a chat template); empty = none.
using ShownTokens = std::vector<bool>;

// The text of one token as generation shows it: special tokens only when
// shown lists them.
std::string shown_piece(const llama_vocab* vocab, llama_token token, const ShownTokens& shown);

class LogprobRecorder {
public:
    // top: alternatives per token (0..KAVIO_MAX_TOP_LOGPROBS).
    LogprobRecorder(const llama_vocab* vocab, int32_t top, const ShownTokens& shown)
        : vocab_(vocab), top_(top), shown_(shown) {}

    // Records token, sampled from logits (one per token of the vocabulary;
    // NULL records nothing).
    void record(const float* logits, llama_token token);

    std::size_t size() const noexcept { return tokens_.size(); }

    // Records [from, size()) as C records that stay valid while this
    // recorder lives.
    std::vector<kavio_TokenLogprobs> view(std::size_t from) const;

    // All records as one malloc'd block (array, alternatives and texts);
    // nullptr when there are none or memory runs out (out_of_memory set).
    kavio_TokenLogprobs* hand_out(bool& out_of_memory) const;

private:
    struct Choice {
        llama_token token = 0;
        float logprob = 0.0f;
        std::string bytes;
        std::string text;
    };
    struct Token {
        Choice chosen;
        std::vector<Choice> top;
        std::vector<kavio_TokenLogprob> top_records;  // point into top
    };
    Choice choice(llama_token token, float logprob) const;

    const llama_vocab* vocab_;
    int32_t top_;
    const ShownTokens& shown_;
    std::deque<Token> tokens_;  // a deque: records point into its elements
};

}  // namespace kavio::llama_plugin
