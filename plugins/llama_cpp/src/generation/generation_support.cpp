/*
 * Renders tokens as text, copies text to the C heap, checks a request's stop strings and holds two
 * steps of SamplingLoop: choosing a token and ending the stream. The loop's run() calls sample()
 * once per turn and hands the text from token_piece to the stream. It calls flush() when
 * generation ends on something other than a stop string, a refusal or a cancel. read_stop_strings
 * has to fill the stream before the loop takes it over.
 */
#include "generation/generation_support.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "kavio/logging.hpp"

namespace kavio::llama_plugin {

int64_t now_us() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           1000;
}

char* copy_to_c_heap(const std::string& text) noexcept {
    char* buffer = static_cast<char*>(std::malloc(text.size() + 1));
    if (buffer == nullptr) return nullptr;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return buffer;
}

std::string token_piece(const llama_vocab* vocab, llama_token token, bool special) {
    // Runs once per generated token: a stack buffer covers every ordinary piece.
    char small[64] = {};
    // A negative result is the size needed: -70 for a 70-byte piece leads to a second call with a
    // string of 70 bytes.
    int32_t n = llama_token_to_piece(vocab, token, small, sizeof(small), 0, special);
    // The smallest int32_t is no size. Widening to 64 bits below keeps the negation from
    // overflowing.
    if (n == std::numeric_limits<int32_t>::min()) return {};
    if (n >= 0) return std::string(small, static_cast<size_t>(n));
    std::string piece(static_cast<size_t>(-static_cast<int64_t>(n)), '\0');
    n = llama_token_to_piece(vocab, token, piece.data(), static_cast<int32_t>(piece.size()), 0, special);
    if (n < 0) return {};
    piece.resize(static_cast<size_t>(n));
    return piece;
}

int32_t read_stop_strings(const kavio_GenerationConfig& config, const char* who,
                          StopStreamState& stream) {
    if (config.stop_count < 0 || (config.stop_count > 0 && config.stop_sequences == nullptr)) {
        KAVIO_ERROR("{}: stop_count {} without a stop list", who, config.stop_count);
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    if (config.stop_count > kMaxStopStrings) {
        KAVIO_ERROR("{}: {} stop strings given, at most {} are allowed", who, config.stop_count,
                    kMaxStopStrings);
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    for (int32_t i = 0; i < config.stop_count; ++i) {
        const char* stop = config.stop_sequences[i];
        if (stop == nullptr) {
            KAVIO_ERROR("{}: stop string {} is NULL", who, i);
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        // Reads at most 4097 bytes: 4096 passes, 4097 means too long, and a longer string is never
        // scanned to its end.
        const size_t length = ::strnlen(stop, kMaxStopBytes + 1);
        if (length > kMaxStopBytes) {
            KAVIO_ERROR("{}: stop string {} is longer than {} bytes", who, i, kMaxStopBytes);
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        stream.add_stop(std::string_view(stop, length));
    }
    return KAVIO_OK;
}

llama_token SamplingLoop::sample() {
    if (logits == nullptr) return llama_sampler_sample(chain, context, -1);
    // As llama_sampler_sample does with the context's logits.
    if (logits->empty()) return -1;
    candidates_.resize(logits->size());
    for (size_t i = 0; i < logits->size(); ++i) {
        candidates_[i] = llama_token_data{static_cast<llama_token>(i), (*logits)[i], 0.0f};
    }
    llama_token_data_array array = {candidates_.data(), candidates_.size(), -1, false};
    llama_sampler_apply(chain, &array);
    // Samplers may reorder or shorten the array, so selected is a position in it and not a token
    // id.
    if (array.selected < 0 || static_cast<size_t>(array.selected) >= array.size) return -1;
    const llama_token token = array.data[array.selected].id;
    // Samplers with a memory, such as penalties or a grammar, advance here; llama_sampler_sample
    // does this itself on the other path.
    llama_sampler_accept(chain, token);
    return token;
}

// Passing true releases the text held back as a possible stop string. A refusal by the callback
// replaces reason with "user".
void SamplingLoop::flush(const char* reason) {
    if (!stream.emit_safe(callback, user_data, true)) {
        stop_by_user();
    } else {
        finish = reason;
    }
}

}  // namespace kavio::llama_plugin
