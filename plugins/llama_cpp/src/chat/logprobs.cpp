/*
 * Works out the log-probability of generated tokens and their likeliest alternatives from the raw
 * logits, and keeps them with their texts. record adds one entry per token; view lends records
 * that point into the stored entries, for a delta, while hand_out copies everything into one heap
 * block that does not depend on the recorder. Lent records are good only while the entries stay in
 * place, so they should be used before the next token is recorded.
 */
#include "chat/logprobs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "generation/generation_support.hpp"
#include "generation/utf8_text.hpp"

namespace kavio::llama_plugin {
namespace {

// Copies no text: both strings must outlive the record. bytes is to be read by byte_count, not up
// to a null.
kavio_TokenLogprob record_of(llama_token token, float logprob, const std::string& text, const std::string& bytes) {
    kavio_TokenLogprob r{};
    r.text = text.c_str();
    r.bytes = reinterpret_cast<const uint8_t*>(bytes.data());
    r.byte_count = static_cast<int32_t>(bytes.size());
    r.token = token;
    r.logprob = logprob;
    return r;
}

}  // namespace

std::string shown_piece(const llama_vocab* vocab, llama_token token, const ShownTokens& shown) {
    // The bounds are checked before indexing, so a table shorter than the vocabulary, even an
    // empty one, just means "not special".
    const bool special = token >= 0 && static_cast<std::size_t>(token) < shown.size() && shown[token];
    return token_piece(vocab, token, special);
}

LogprobRecorder::Choice LogprobRecorder::choice(llama_token token, float logprob) const {
    Choice c;
    c.token = token;
    c.logprob = logprob;
    // The raw bytes are kept next to the text because a token can end in the middle of a UTF-8
    // character, which text alone could not give back.
    c.bytes = shown_piece(vocab_, token, shown_);
    c.text = cleaned_utf8(c.bytes);
    return c;
}

void LogprobRecorder::record(const float* logits, llama_token token) {
    const int32_t n_vocab = llama_vocab_n_tokens(vocab_);
    // Without logits the token gets no entry, so there can be fewer entries than generated tokens.
    if (logits == nullptr || n_vocab <= 0) return;
    // log_softmax: l - (max + log(sum(exp(l - max)))), summed in double.
    const float max = *std::max_element(logits, logits + n_vocab);
    // Taking max off first makes the largest exponent 0, so exp cannot overflow. For logits 2, 1,
    // 0 the sum is 1 + 0.368 + 0.135 = 1.503 and log_norm is 2 + 0.408, which gives -0.408, -1.408
    // and -2.408.
    double sum = 0.0;
    for (int32_t i = 0; i < n_vocab; ++i) sum += std::exp(static_cast<double>(logits[i]) - max);
    const double log_norm = static_cast<double>(max) + std::log(sum);
    const auto logprob = [&](llama_token t) { return static_cast<float>(static_cast<double>(logits[t]) - log_norm); };

    Token entry;
    entry.chosen = choice(token, logprob(token));
    // A request for more alternatives than the vocabulary has gets the whole vocabulary; zero or
    // less gets none.
    const int32_t top = std::min(top_, n_vocab);
    if (top > 0) {
        std::vector<llama_token> ids(static_cast<std::size_t>(n_vocab));
        std::iota(ids.begin(), ids.end(), 0);
        // Only the first top places are sorted. Equal logits go by the lower id, which makes the
        // order repeatable: logits 1, 3, 3 with top 2 give ids 1 and 2.
        std::partial_sort(ids.begin(), ids.begin() + top, ids.end(), [&](llama_token a, llama_token b) {
            return logits[a] > logits[b] || (logits[a] == logits[b] && a < b);
        });
        entry.top.reserve(static_cast<std::size_t>(top));
        for (int32_t i = 0; i < top; ++i) entry.top.push_back(choice(ids[i], logprob(ids[i])));
    }
    tokens_.push_back(std::move(entry));
    Token& kept = tokens_.back();  // the strings' final home
    // Made only now because the records point to the strings in kept.top; a copy of the entry
    // would leave them pointing at the old ones.
    for (const Choice& c : kept.top) kept.top_records.push_back(record_of(c.token, c.logprob, c.text, c.bytes));
}

std::vector<kavio_TokenLogprobs> LogprobRecorder::view(std::size_t from) const {
    std::vector<kavio_TokenLogprobs> out;
    for (std::size_t i = from; i < tokens_.size(); ++i) {
        const Token& t = tokens_[i];
        kavio_TokenLogprobs r{};
        // Built afresh on each call, from where the entry lies now; the alternatives reuse the
        // records made in record.
        r.chosen = record_of(t.chosen.token, t.chosen.logprob, t.chosen.text, t.chosen.bytes);
        r.top = t.top_records.empty() ? nullptr : t.top_records.data();
        r.top_count = static_cast<int32_t>(t.top_records.size());
        out.push_back(r);
    }
    return out;
}

kavio_TokenLogprobs* LogprobRecorder::hand_out(bool& out_of_memory) const {
    out_of_memory = false;
    // Null with out_of_memory false: there was nothing to hand out.
    if (tokens_.empty()) return nullptr;
    // Layout: the array, then every alternative, then the texts and bytes.
    std::size_t alternatives = 0;
    std::size_t text_bytes = 0;
    // The text has a terminator, the bytes do not: "hi" takes 2 + 1 + 2 = 5. fill below must write
    // exactly what is counted here, so change the two together.
    const auto add_text = [&](const Choice& c) { text_bytes += c.text.size() + 1 + c.bytes.size(); };
    for (const Token& t : tokens_) {
        alternatives += t.top.size();
        add_text(t.chosen);
        for (const Choice& c : t.top) add_text(c);
    }
    const std::size_t head = tokens_.size() * sizeof(kavio_TokenLogprobs);
    const std::size_t size = head + alternatives * sizeof(kavio_TokenLogprob) + text_bytes;
    char* block = static_cast<char*>(std::malloc(size));
    if (block == nullptr) {
        out_of_memory = true;
        return nullptr;
    }
    auto* records = reinterpret_cast<kavio_TokenLogprobs*>(block);
    // Aligned without padding: each kavio_TokenLogprobs holds a kavio_TokenLogprob, so the end of
    // the first array suits the second. The texts come last as they need no alignment.
    auto* next_alternative = reinterpret_cast<kavio_TokenLogprob*>(block + head);
    char* next_text = block + head + alternatives * sizeof(kavio_TokenLogprob);
    const auto fill = [&](const Choice& c) {
        kavio_TokenLogprob r{};
        std::memcpy(next_text, c.text.c_str(), c.text.size() + 1);
        r.text = next_text;
        next_text += c.text.size() + 1;
        std::memcpy(next_text, c.bytes.data(), c.bytes.size());
        r.bytes = reinterpret_cast<const uint8_t*>(next_text);
        next_text += c.bytes.size();
        r.byte_count = static_cast<int32_t>(c.bytes.size());
        r.token = c.token;
        r.logprob = c.logprob;
        return r;
    };
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
        const Token& t = tokens_[i];
        records[i].chosen = fill(t.chosen);
        // Taken before the loop below moves the pointer on: with two alternatives per token, the
        // second record's top is slot 2.
        records[i].top = t.top.empty() ? nullptr : next_alternative;
        records[i].top_count = static_cast<int32_t>(t.top.size());
        for (const Choice& c : t.top) *next_alternative++ = fill(c);
    }
    return records;
}

}  // namespace kavio::llama_plugin
