// What the text and the multimodal generation share: the clock, token text,
// the token-by-token sampling loop, and the result record's text and timings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <llama.h>

#include "generation/call_control.hpp"
#include "generation/stop_stream.hpp"
#include "kavio/kavio.h"
#include "llama_handles.hpp"
#include "placement/rpc_servers.hpp"

namespace kavio::llama_plugin {

// Tokens generated when a request sets no limit.
inline constexpr int32_t kDefaultMaxTokens = 512;

// Most stop strings one request may give, and most bytes in one of them.
// Stop strings are turn markers and delimiters of a few dozen bytes; these
// allow every marker of any chat template many times over, while the stop
// strings' memory stays at most 4 MiB and the work per token (which scales
// with the stop strings, not with the text) stays bounded.
inline constexpr int32_t kMaxStopStrings = 1024;
inline constexpr size_t kMaxStopBytes = 4096;

// Adds the request's stop strings to stream (empty ones ignored).
// KAVIO_ERROR_INVALID_ARGUMENT, logged under the prefix who ("llama_cpp",
// "llama_cpp VLM"), when the list is given wrongly, holds a NULL entry, has
// more than kMaxStopStrings entries or one longer than kMaxStopBytes.
int32_t read_stop_strings(const kavio_GenerationConfig& config, const char* who,
                          StopStreamState& stream);

// Steady-clock time in whole microseconds.
int64_t now_us() noexcept;

// A malloc'd NUL-terminated copy of text (the caller frees it with free());
// NULL when memory runs out.
char* copy_to_c_heap(const std::string& text) noexcept;

// The text of one token (special tokens rendered only when special is set);
// empty on failure.
std::string token_piece(const llama_vocab* vocab, llama_token token, bool special = false);

// What a chat changes in a generation (chat_run.hpp makes them): the sampler
// (the template's grammar and triggers before the request's chain), the
// special tokens that show in the text (the template's markers), and a look
// at each sampled token before it is evaluated (its log-probabilities).
struct GenerationHooks {
    // Makes the sampler instead of make_sampler_chain, primed as it needs
    // (prompt: the prompt's tokens, none for a multimodal prompt); nullptr
    // with status on failure.
    std::function<SamplerPtr(const kavio_SamplerConfig* config, const llama_token* prompt, size_t prompt_count,
                             int32_t& status)>
        make_sampler;
    // Indexed by token id: special tokens whose text shows (empty = none).
    std::vector<bool> shown_special;
    // Called with each sampled token that is not an end of generation and
    // the logits it was sampled from (one per token of the vocabulary).
    std::function<void(const float* logits, llama_token token)> on_sampled;
};

// One generation's sampling loop: samples a token, stops at end-of-generation,
// evaluates it, streams its text while holding back what may become a stop
// string, and ends on a stop string, the token limit, a full context, the
// callback's refusal or a cancel (finish reason "user" for both).
struct SamplingLoop {
    // A loop that starts now: the first-token time reads "now" until a token
    // comes. stream holds the request's stop strings (read_stop_strings);
    // gate, when given, is checked before each token.
    SamplingLoop(llama_sampler* chain, llama_context* context, const llama_vocab* vocab,
                 kavio_TokenCallback callback, void* user_data, int32_t max_tokens,
                 StopStreamState stream, const CancelGate* gate = nullptr)
        : chain(chain), context(context), vocab(vocab), callback(callback), user_data(user_data),
          max_tokens(max_tokens), stream(std::move(stream)), gate(gate), first_token_us(now_us()) {}

    llama_sampler* chain;
    llama_context* context;
    const llama_vocab* vocab;
    kavio_TokenCallback callback;
    void* user_data;
    int32_t max_tokens;

    StopStreamState stream;
    const CancelGate* gate;
    int32_t generated = 0;
    int64_t first_token_us;          // the loop's start, then the first token's time
    const char* finish = nullptr;    // the finish reason once the loop has ended
    // Set by a handle that may run on RPC servers: begun before the prompt is
    // evaluated, so a server lost since fails the loop at its next token.
    const RemoteWatch* remote = nullptr;
    // When set, the logits of the last evaluated token, copied out of the
    // context (which other sequences use meanwhile): the loop samples from
    // them instead of the context's outputs.
    const std::vector<float>* logits = nullptr;
    // A chat's special tokens to show and its look at each sampled token.
    const GenerationHooks* hooks = nullptr;

    // has_room() tells whether one more token fits (it may make room);
    // evaluate(token) evaluates a sampled token and returns a status
    // (KAVIO_ERROR_CANCELLED when a cancel stopped it: the loop then ends as
    // cancelled). Returns KAVIO_OK when the loop ended with a finish reason,
    // no_token_status when the sampler gave no token or an RPC server of the
    // model was lost (logged: its last logits are not real), or evaluate's
    // failure.
    template <typename HasRoom, typename Evaluate>
    int32_t run(int32_t no_token_status, HasRoom&& has_room, Evaluate&& evaluate);

    // Ends the loop as the callback's refusal does: the text is what was
    // streamed.
    void stop_by_user() {
        stream.cut_back_to_emitted();
        finish = "user";
    }

private:
    void flush(const char* reason);
    llama_token sample();
    // The logits sample() read: the copy when set, else the context's last output.
    const float* sampled_logits() const {
        return logits != nullptr ? logits->data() : llama_get_logits_ith(context, -1);
    }
    std::vector<llama_token_data> candidates_;  // sample()'s work space
};

template <typename HasRoom, typename Evaluate>
int32_t SamplingLoop::run(int32_t no_token_status, HasRoom&& has_room, Evaluate&& evaluate) {
    while (finish == nullptr) {
        if (gate != nullptr && gate->cancelled()) {
            stop_by_user();
            break;
        }
        if (!has_room()) {
            flush("context_length");
            break;
        }
        const llama_token token = sample();
        if (token == -1 || (remote != nullptr && remote->lost_logged("llama_cpp"))) return no_token_status;
        if (llama_vocab_is_eog(vocab, token)) {
            flush("eos");
            break;
        }
        if (generated == 0) first_token_us = now_us();
        const bool shown = hooks != nullptr && static_cast<size_t>(token) < hooks->shown_special.size() &&
                           hooks->shown_special[static_cast<size_t>(token)];
        const std::string piece = token_piece(vocab, token, shown);
        if (hooks != nullptr && hooks->on_sampled) hooks->on_sampled(sampled_logits(), token);
        const int32_t status = evaluate(token);
        if (status == KAVIO_ERROR_CANCELLED) {
            stop_by_user();
            break;
        }
        if (status != KAVIO_OK) return status;
        stream.append(piece);
        ++generated;
        const bool stopped = stream.cut_at_stop();
        if (!stream.emit_safe(callback, user_data, stopped)) {
            stop_by_user();
        } else if (stopped) {
            finish = "stop_sequence";
        } else if (generated >= max_tokens) {
            flush("length");
        }
    }
    return KAVIO_OK;
}

// Fills a generation result (text, timings, counts, rates, finish reason)
// from a finished loop, whose text is what was streamed.
// KAVIO_ERROR_OUT_OF_MEMORY when the text cannot be copied (output untouched).
template <typename Output>
int32_t fill_generation_output(Output& output, SamplingLoop& loop, int64_t start_us, int64_t end_us,
                               int64_t prompt_tokens) {
    char* text = copy_to_c_heap(loop.stream.text);
    if (text == nullptr) return KAVIO_ERROR_OUT_OF_MEMORY;
    output.text = text;
    output.time_to_first_token_us = loop.first_token_us - start_us;
    output.prompt_time_us = loop.first_token_us - start_us;
    output.decode_time_us = end_us - loop.first_token_us;
    output.prompt_tokens = prompt_tokens;
    output.generated_tokens = loop.generated;
    output.prompt_tokens_per_second =
        output.prompt_time_us > 0 ? static_cast<double>(prompt_tokens) * 1e6 /
                                        static_cast<double>(output.prompt_time_us)
                                  : 0.0;
    output.decode_tokens_per_second =
        output.decode_time_us > 0 ? static_cast<double>(loop.generated) * 1e6 /
                                        static_cast<double>(output.decode_time_us)
                                  : 0.0;
    output.finish_reason = loop.finish;
    return KAVIO_OK;
}

}  // namespace kavio::llama_plugin
