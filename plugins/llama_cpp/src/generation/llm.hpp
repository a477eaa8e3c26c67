// Text generation on llama.cpp: a handle holds one sequence of a context (the
// context its create made, or the context of the handle it was opened on as
// a sequence), on a model shared with the other handles of the same file and
// load settings, reusing its sequence's cached prompt prefix between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <llama.h>

#include "generation/call_control.hpp"
#include "generation/generation_support.hpp"
#include "generation/shared_context.hpp"
#include "kavio/backend.hpp"
#include "llama_handles.hpp"
#include "placement/attention_choice.hpp"

namespace kavio::llama_plugin {

class LlamaCppLlm final : public LlmBackend {
public:
    // attention: the package's flash attention setting, applied at each create.
    explicit LlamaCppLlm(FlashAttention attention) : attention_setting(attention) {}
    ~LlamaCppLlm() override;
    LlamaCppLlm(const LlamaCppLlm&) = delete;
    LlamaCppLlm& operator=(const LlamaCppLlm&) = delete;

    int create(const kavio_LlmCreateInput* input) override;
    int reset() override;
    int save_kv_cache(const kavio_KvCacheSaveInput* input, kavio_KvCacheSaveOutput* output) override;
    int load_kv_cache(const kavio_KvCacheLoadInput* input, kavio_KvCacheLoadOutput* output) override;
    int apply_chat_template(const kavio_LlmApplyChatTemplateInput* input,
                            kavio_LlmApplyChatTemplateOutput* output) override;
    int generate(const kavio_LlmGenerateInput* input, kavio_LlmGenerateOutput* output) override;
    int get_model_info(kavio_LlmModelInfo* info) override;
    int get_runtime_stats(kavio_LlmRuntimeStats* stats) override;
    // Lock-free: marks the running generate (CancelGate).
    int cancel() override;
    void set_progress(kavio_ProgressSource source, const void* handle) override;
    // The prompt tokenization of generate (flags ADD_SPECIAL | PARSE_SPECIAL
    // give generate's own tokens).
    int tokenize(const kavio_TokenizeInput* input, kavio_TokenizeOutput* output) override;
    // Text of ids; ids outside the vocabulary are refused with their index.
    int detokenize(const kavio_DetokenizeInput* input, kavio_DetokenizeOutput* output) override;
    // The biases later generations apply (checked against the vocabulary).
    int set_logit_bias(const kavio_LogitBiasInput* input) override;
    // A handle on a free sequence of this handle's context (its cache empty,
    // the create's settings, no logit biases); KAVIO_ERROR_BUSY with a line
    // naming n_seq_max when every sequence is held.
    int create_sequence(LlmBackend** out) override;
    // Renders the chat (chat/chat_run.hpp) and generates from it as
    // generate does, under the template's grammar.
    int chat(const kavio_ChatInput* input, kavio_ChatOutput* output) override;

private:
    // generate with the mutex held and the call registered with the cancel
    // gate; hooks (NULL for a plain generation) put a chat into it.
    int generate_locked(const kavio_LlmGenerateInput* input, kavio_LlmGenerateOutput* output,
                        const GenerationHooks* hooks);
    void clear_model() noexcept;
    size_t reusable_prefix(const std::vector<llama_token>& prompt) const;
    int32_t evict_for_space(int32_t needed);
    SamplerPtr make_sampler(const kavio_SamplerConfig* config, int32_t& status,
                            bool& has_grammar) const;
    // Evaluates tokens in batches of n_batch (of n_ubatch when progress is
    // reported) and appends what was evaluated to cached_tokens; when a
    // cancel or the progress hook stops it, the cache and cached_tokens keep
    // the micro-batches evaluated before and KAVIO_ERROR_CANCELLED is
    // returned. progress may be NULL.
    int decode(const llama_token* tokens, size_t count, ProgressReport* progress = nullptr);
    // Brings cached_tokens in line with the cache after llama.cpp aborted a
    // decode of chunk (it removes the aborted micro-batch's cells); drops the
    // whole cache when the two cannot be matched.
    void keep_evaluated(const llama_token* chunk, int32_t length);
    // Drops the sequence's cells and cached_tokens (the context's lock held).
    void drop_cache() noexcept;

    llama_context* ctx() const noexcept { return shared->context.get(); }
    llama_memory_t memory() const noexcept { return shared->memory(); }
    // Decodes length tokens after the sequence's cache (in a step with the
    // other handles' tokens when the context has several sequences), making
    // room as evict_for_space does; on success the last token's logits are
    // copied to `logits`. llama_decode's code.
    int32_t decode_chunk(const llama_token* chunk, int32_t length);

    const FlashAttention attention_setting;
    std::mutex mutex;
    std::shared_ptr<SharedContext> shared;  // the context, with the other handles on it
    llama_seq_id seq = 0;                // this handle's sequence in it
    const llama_vocab* vocab = nullptr;
    std::vector<llama_token> cached_tokens;
    std::vector<float> logits;  // of the last evaluated token, for sampling
    std::vector<llama_logit_bias> logit_bias;  // set_logit_bias
    int32_t keep_count = 4;
    CancelGate cancel_gate;   // read by llama.cpp's abort callback
    ProgressTarget progress;  // set by the host around create
};

}  // namespace kavio::llama_plugin
