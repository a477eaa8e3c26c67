/*
 * Moves text to llama.cpp tokens and back, with the size limits of its int32 interface checked
 * first. Tokenizing guesses a buffer size and retries once with the size llama.cpp asks for;
 * detokenizing measures each piece, then renders all ids in one call. The request entry point
 * chains tokenizing with a copy into a malloc'd array the caller comes to own.
 */
#include "generation/text_tokens.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "generation/utf8_text.hpp"
#include "kavio/logging.hpp"

namespace kavio::llama_plugin {
namespace {

// Held as int64_t so that the limits below are compared in 64 bits.
constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

// UTF-8 continuation bytes have the form 10xxxxxx, 80 to BF.
bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

// Returns the byte offset of the first such four-byte sequence, or npos. F4 8F BF BF is U+10FFFF,
// the last code point, and passes; F4 90 80 80 would be U+110000 and is reported. Truncated or
// otherwise malformed sequences are passed over.
size_t beyond_unicode_at(std::string_view text) {
    for (size_t i = 0; i + 3 < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0xF4 || lead > 0xF7) continue;
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (!continuation(second) || !continuation(static_cast<unsigned char>(text[i + 2])) ||
            !continuation(static_cast<unsigned char>(text[i + 3]))) {
            continue;
        }
        // F4 90..BF and F5..F7: a code point above U+10FFFF.
        if (lead > 0xF4 || second >= 0x90) return i;
    }
    return std::string_view::npos;
}

int32_t tokenize_text(const llama_vocab* vocab, std::string_view text, bool add_special,
                      bool parse_special, std::vector<llama_token>& out) {
    out.clear();
    // Leaves room for the two special tokens added to the buffer size below, so that size still
    // fits an int32_t.
    if (static_cast<int64_t>(text.size()) > kMaxInt32 - 2) return KAVIO_ERROR_TOKENIZE;
    if (const size_t at = beyond_unicode_at(text); at != std::string_view::npos) {
        KAVIO_ERROR("llama_cpp: the text holds a character beyond U+10FFFF at byte {} (bytes {:02X} {:02X} "
                    "{:02X} {:02X}), which is not Unicode; llama.cpp cannot tokenize it",
                    at, static_cast<unsigned char>(text[at]), static_cast<unsigned char>(text[at + 1]),
                    static_cast<unsigned char>(text[at + 2]), static_cast<unsigned char>(text[at + 3]));
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    const auto length = static_cast<int32_t>(text.size());
    // A first guess that fits most texts: one token per byte plus the specials.
    out.resize(text.size() + (add_special ? 2 : 0));
    int32_t n = llama_tokenize(vocab, text.data(), length, out.data(),
                               static_cast<int32_t>(out.size()), add_special, parse_special);
    // INT32_MIN is llama.cpp's sign that the token count overflows, not a size to retry with, so
    // it must be caught before the general negative case.
    if (n == std::numeric_limits<int32_t>::min()) {
        out.clear();
        return KAVIO_ERROR_TOKENIZE;
    }
    // A negative result is the needed count: -12 means 12 tokens, so the buffer is resized to 12
    // and the call repeated. A second refusal is an error.
    if (n < 0) {
        out.resize(static_cast<size_t>(-static_cast<int64_t>(n)));
        n = llama_tokenize(vocab, text.data(), length, out.data(), static_cast<int32_t>(out.size()),
                           add_special, parse_special);
        if (n < 0) {
            out.clear();
            return KAVIO_ERROR_TOKENIZE;
        }
    }
    // Drops the unused end of the guess; the buffer usually has more places than there are tokens.
    out.resize(static_cast<size_t>(n));
    return KAVIO_OK;
}

int32_t detokenize_ids(const llama_vocab* vocab, const int32_t* ids, int32_t count,
                       bool render_special, const char* who, std::string& out) {
    out.clear();
    if (count <= 0) return KAVIO_OK;
    const int32_t n_vocab = llama_vocab_n_tokens(vocab);
    // Upper bound of the text: the pieces' lengths (llama.cpp's lookups of an
    // id outside the vocabulary throw or read out of bounds).
    int64_t bytes = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (ids[i] < 0 || ids[i] >= n_vocab) {
            KAVIO_ERROR("{}: token {} (index {}) is outside the vocabulary of {} tokens", who, ids[i],
                        i, n_vocab);
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        // The probe only measures. A piece of 5 bytes returns 5, one of 20 does not fit and
        // returns -20; both add their true length.
        char probe[8];
        const int32_t n = llama_token_to_piece(vocab, ids[i], probe, sizeof(probe), 0, render_special);
        bytes += n < 0 ? -static_cast<int64_t>(n) : n;
    }
    // One below the maximum, because the buffer gets one byte more than the sum and its size is
    // passed as an int32_t.
    if (bytes > kMaxInt32 - 1) {
        KAVIO_ERROR("{}: the text of {} tokens would have {} bytes, more than llama.cpp's {}", who,
                    count, bytes, kMaxInt32 - 1);
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    std::string raw(static_cast<size_t>(bytes) + 1, '\0');
    const int32_t n = llama_detokenize(vocab, ids, count, raw.data(), static_cast<int32_t>(raw.size()),
                                       false, render_special);
    // A negative result means the text outgrew the sum of its pieces, and is the size it would
    // need.
    if (n < 0) {
        KAVIO_ERROR("{}: llama.cpp needs {} bytes for the text, more than the {} its pieces add up to",
                    who, -static_cast<int64_t>(n), bytes);
        return KAVIO_ERROR_UNKNOWN;
    }
    raw.resize(static_cast<size_t>(n));
    // Cleaned only once joined: a character's bytes can be spread over several tokens, so single
    // pieces may hold incomplete UTF-8.
    out = cleaned_utf8(raw);
    return KAVIO_OK;
}

// Copies the tokens into memory from malloc, which passes to the caller. The output is cleared
// first and filled only after the allocation succeeds, so a failure leaves a null pointer and a
// count of 0.
int32_t hand_out_tokens(const std::vector<llama_token>& tokens, kavio_TokenizeOutput* output) {
    output->token_ids = nullptr;
    output->token_count = 0;
    // malloc(0) may return null, which would look like running out of memory; an empty result is a
    // success with no array.
    if (tokens.empty()) return KAVIO_OK;
    auto* ids = static_cast<int32_t*>(std::malloc(tokens.size() * sizeof(int32_t)));
    if (ids == nullptr) return KAVIO_ERROR_OUT_OF_MEMORY;
    // The memcpy below relies on both types having the same size.
    static_assert(sizeof(llama_token) == sizeof(int32_t));
    std::memcpy(ids, tokens.data(), tokens.size() * sizeof(int32_t));
    output->token_ids = ids;
    output->token_count = static_cast<int32_t>(tokens.size());
    return KAVIO_OK;
}

int32_t tokenize_request(const llama_vocab* vocab, const kavio_TokenizeInput* input,
                         kavio_TokenizeOutput* output, const char* who) {
    if (output == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    // Cleared before the input is checked, so the caller finds no stale pointer after any later
    // failure.
    output->token_ids = nullptr;
    output->token_count = 0;
    if (input == nullptr || input->text == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    std::vector<llama_token> tokens;
    const int32_t status =
        tokenize_text(vocab, input->text, (input->flags & KAVIO_TOKENIZE_ADD_SPECIAL) != 0,
                      (input->flags & KAVIO_TOKENIZE_PARSE_SPECIAL) != 0, tokens);
    // Only this status is logged here; tokenize_text has already logged a character beyond
    // Unicode, with its position.
    if (status == KAVIO_ERROR_TOKENIZE) {
        KAVIO_ERROR("{}: llama.cpp cannot tokenize the text ({} bytes)", who, std::strlen(input->text));
    }
    if (status != KAVIO_OK) return status;
    return hand_out_tokens(tokens, output);
}

}  // namespace kavio::llama_plugin
