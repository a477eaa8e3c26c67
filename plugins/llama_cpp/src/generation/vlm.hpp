// Generation from text plus images and audio on llama.cpp: a handle holds one
// sequence of a context (the context its create made, or the context of the
// handle it was opened on as a sequence), on a language model and a
// multimodal projector (libmtmd) shared with the handles of the same files
// and settings. Every generation starts from an empty sequence.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <llama.h>
#include <mtmd.h>

#include "generation/call_control.hpp"
#include "generation/generation_support.hpp"
#include "generation/media_markers.hpp"
#include "generation/shared_context.hpp"
#include "kavio/backend.hpp"
#include "llama_handles.hpp"
#include "placement/attention_choice.hpp"

namespace kavio::llama_plugin {

class LlamaCppVlm final : public VlmBackend {
public:
    using MediaKind = llama_plugin::MediaKind;

    // attention: the package's flash attention setting, applied at each create.
    explicit LlamaCppVlm(FlashAttention attention) : attention_setting(attention) {}
    ~LlamaCppVlm() override;
    LlamaCppVlm(const LlamaCppVlm&) = delete;
    LlamaCppVlm& operator=(const LlamaCppVlm&) = delete;

    int create(const kavio_VlmCreateInput* input) override;
    int reset() override;
    int apply_chat_template(const kavio_VlmApplyChatTemplateInput* input,
                            kavio_VlmApplyChatTemplateOutput* output) override;
    int generate(const kavio_VlmGenerateInput* input, kavio_VlmGenerateOutput* output) override;
    int get_capabilities(kavio_VlmCapabilities* caps) override;
    int get_runtime_stats(kavio_VlmRuntimeStats* stats) override;
    // Lock-free: marks the running generate (CancelGate).
    int cancel() override;
    void set_progress(kavio_ProgressSource source, const void* handle) override;
    // The biases later generations apply (checked against the vocabulary).
    int set_logit_bias(const kavio_LogitBiasInput* input) override;
    // Renders the chat (chat/chat_run.hpp), its image and audio parts as
    // typed markers, and generates from it as generate does.
    int chat(const kavio_ChatInput* input, kavio_ChatOutput* output) override;
    // A handle on a free sequence of this handle's context (empty, no logit
    // biases); KAVIO_ERROR_BUSY with a line naming n_seq_max when every
    // sequence is held.
    int create_sequence(VlmBackend** out) override;

private:
    // generate with the mutex held and the call registered with the cancel
    // gate, into a record of generate's layout (kavio_VlmGenerateOutput, or
    // a chat's kavio_LlmGenerateOutput); hooks (NULL for a plain
    // generation) put a chat into it.
    template <typename Output>
    int generate_locked(const kavio_VlmGenerateInput* input, Output* output, const GenerationHooks* hooks);
    void clear_model() noexcept;
    SamplerPtr make_sampler(const kavio_SamplerConfig* config, int32_t& status) const;
    // Decodes token at position `at` of the sequence (in a step with the
    // other handles' tokens when the context has several sequences); on
    // success its logits are copied to `logits`.
    int32_t decode_token(llama_token token, llama_pos at);
    // Evaluates one part of a tokenized prompt from position `evaluated` on
    // (moved past it), with the last part's logits copied to `logits`: its
    // text in steps with the other sequences' tokens, its media between two
    // steps. libmtmd's result (0 on success).
    int32_t evaluate_part(const mtmd_input_chunks* part, bool last, llama_pos& evaluated);
    std::string marker() const;
    // Empties the sequence's cells (takes the context's lock).
    void clear_memory() noexcept;
    llama_context* ctx() const noexcept { return shared->context.get(); }
    mtmd_context* projector() const noexcept { return shared->projector.get(); }

    const FlashAttention attention_setting;
    std::mutex mutex;
    // The context, its model and projector, with the other handles on it.
    std::shared_ptr<SharedContext> shared;
    llama_seq_id seq = 0;  // this handle's sequence in it
    const llama_vocab* vocab = nullptr;
    std::vector<llama_logit_bias> logit_bias;  // set_logit_bias
    std::vector<float> logits;  // of the last evaluated token, for sampling
    int32_t batch_size = 0;
    int32_t position = 0;      // the next token's position
    CancelGate cancel_gate;    // read by llama.cpp's abort callback
    ProgressTarget progress;   // set by the host around create
};

}  // namespace kavio::llama_plugin
