// Generation from text plus images and audio on llama.cpp: a context per
// handle on a language model and a multimodal projector (libmtmd) shared with
// the handles of the same files and settings. Every generation starts from an
// empty context.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <llama.h>
#include <mtmd.h>

#include "compute/compute_thread.hpp"
#include "generation/call_control.hpp"
#include "generation/generation_support.hpp"
#include "generation/media_markers.hpp"
#include "kavio/backend.hpp"
#include "llama_handles.hpp"
#include "models/shared_models.hpp"
#include "placement/attention_choice.hpp"
#include "templates/chat_template.hpp"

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

private:
    // generate with the mutex held and the call registered with the cancel
    // gate, into a record of generate's layout (kavio_VlmGenerateOutput, or
    // a chat's kavio_LlmGenerateOutput); hooks (NULL for a plain
    // generation) put a chat into it.
    template <typename Output>
    int generate_locked(const kavio_VlmGenerateInput* input, Output* output, const GenerationHooks* hooks);
    void clear_model() noexcept;
    SamplerPtr make_sampler(const kavio_SamplerConfig* config, int32_t& status) const;
    int32_t decode_token(llama_token token, llama_pos at);
    std::string marker() const;
    void clear_memory() noexcept;

    const FlashAttention attention_setting;
    std::mutex mutex;
    ModelLease model;  // shared with the handles of the same file and settings
    ContextPtr context;
    ComputeThread compute;  // runs every computation of the context and projector
    ProjectorLease projector;  // shared likewise (one encode at a time)
    const llama_vocab* vocab = nullptr;
    std::vector<llama_logit_bias> logit_bias;  // set_logit_bias
    ChatTemplate chat_template;  // of the loaded model
    std::string device_label = "CPU";
    // The attention path the context took and why ("flash_attn=off (...)").
    std::string attention_path;
    bool remote = false;       // may run on RPC servers (may_use_rpc)
    int32_t context_size = 0;  // cache cells of the one sequence generation uses
    int32_t batch_size = 0;
    int32_t position = 0;      // the next token's position
    CancelGate cancel_gate;    // read by llama.cpp's abort callback
    ProgressTarget progress;   // set by the host around create
};

}  // namespace kavio::llama_plugin
