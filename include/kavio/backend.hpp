// The abstract model backends that the runtime drives and that plugins
// implement. Both libraries compile these declarations; objects never cross
// between them (only the C tables of kavio/plugin.h do).
//
// Every int result is a kavio_Status. Records belong to the caller for the
// duration of the call only.
#pragma once

#include <cstdint>

#include "kavio/kavio.h"
#include "kavio/plugin.h"

namespace kavio {

class LlmBackend;
class VlmBackend;
class EmbeddingBackend;

// The factory one plugin offers.
class BackendPackage {
public:
    virtual ~BackendPackage() = default;
    // Version text owned by the package.
    virtual const char* version() { return "unknown"; }
    // KAVIO_MODALITY_* bits of the model kinds offered.
    virtual std::uint32_t modalities() { return 0; }
    // Devices the package can run on; the default is an empty list.
    virtual int get_device_list(const kavio_GetDeviceListInput* /*in*/,
                                kavio_GetDeviceListOutput* out) {
        if (out == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
        out->device_names = nullptr;
        out->device_descriptions = nullptr;
        out->device_count = 0;
        return KAVIO_OK;
    }
    // New, empty backends owned by the caller; nullptr = kind not offered.
    virtual LlmBackend* create_llm() { return nullptr; }
    virtual VlmBackend* create_vlm() { return nullptr; }
    virtual EmbeddingBackend* create_embedding() { return nullptr; }
};

// Text generation.
class LlmBackend {
public:
    virtual ~LlmBackend() = default;
    virtual int create(const kavio_LlmCreateInput* input) = 0;
    virtual int reset() = 0;
    virtual int save_kv_cache(const kavio_KvCacheSaveInput* input,
                              kavio_KvCacheSaveOutput* output) = 0;
    virtual int load_kv_cache(const kavio_KvCacheLoadInput* input,
                              kavio_KvCacheLoadOutput* output) = 0;
    virtual int apply_chat_template(const kavio_LlmApplyChatTemplateInput* input,
                                    kavio_LlmApplyChatTemplateOutput* output) = 0;
    virtual int generate(const kavio_LlmGenerateInput* input, kavio_LlmGenerateOutput* output) = 0;
    virtual int get_model_info(kavio_LlmModelInfo* /*info*/) {
        return KAVIO_ERROR_PARAMETER_NOT_SUPPORTED;
    }
    virtual int get_runtime_stats(kavio_LlmRuntimeStats* /*stats*/) {
        return KAVIO_ERROR_PARAMETER_NOT_SUPPORTED;
    }
    // Stops the call running on this backend from another thread and
    // forgets a cancel when none runs (kavio_llm_cancel); never blocks.
    virtual int cancel() { return KAVIO_ERROR_NOT_SUPPORTED; }
    // Where the host's progress hook is and the handle to report with it
    // (NULL during create); the default reports nothing.
    virtual void set_progress(kavio_ProgressSource /*source*/, const void* /*handle*/) {}
    virtual int tokenize(const kavio_TokenizeInput* /*input*/, kavio_TokenizeOutput* /*output*/) {
        return KAVIO_ERROR_NOT_SUPPORTED;
    }
    virtual int detokenize(const kavio_DetokenizeInput* /*input*/,
                           kavio_DetokenizeOutput* /*output*/) {
        return KAVIO_ERROR_NOT_SUPPORTED;
    }
    // The logit biases of later generations (kavio_llm_set_logit_bias).
    virtual int set_logit_bias(const kavio_LogitBiasInput* /*input*/) { return KAVIO_ERROR_NOT_SUPPORTED; }
    // A chat with tools (kavio_llm_chat); output zeroed by the caller.
    virtual int chat(const kavio_ChatInput* /*input*/, kavio_ChatOutput* /*output*/) {
        return KAVIO_ERROR_NOT_SUPPORTED;
    }
    // A new backend on a sequence of this backend's context, owned by the
    // caller, put into *out (kavio_llm_create_sequence).
    virtual int create_sequence(LlmBackend** /*out*/) { return KAVIO_ERROR_NOT_SUPPORTED; }
};

// Generation from text plus images or audio.
class VlmBackend {
public:
    virtual ~VlmBackend() = default;
    virtual int create(const kavio_VlmCreateInput* input) = 0;
    virtual int reset() = 0;
    virtual int apply_chat_template(const kavio_VlmApplyChatTemplateInput* input,
                                    kavio_VlmApplyChatTemplateOutput* output) = 0;
    virtual int generate(const kavio_VlmGenerateInput* input, kavio_VlmGenerateOutput* output) = 0;
    virtual int get_capabilities(kavio_VlmCapabilities* caps) {
        if (caps == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
        caps->supports_vision = false;
        caps->supports_audio = false;
        return KAVIO_OK;
    }
    virtual int get_runtime_stats(kavio_VlmRuntimeStats* /*stats*/) {
        return KAVIO_ERROR_PARAMETER_NOT_SUPPORTED;
    }
    // Stops the call running on this backend from another thread and
    // forgets a cancel when none runs (kavio_llm_cancel); never blocks.
    virtual int cancel() { return KAVIO_ERROR_NOT_SUPPORTED; }
    // Where the host's progress hook is and the handle to report with it
    // (NULL during create); the default reports nothing.
    virtual void set_progress(kavio_ProgressSource /*source*/, const void* /*handle*/) {}
    // The logit biases of later generations (kavio_vlm_set_logit_bias).
    virtual int set_logit_bias(const kavio_LogitBiasInput* /*input*/) { return KAVIO_ERROR_NOT_SUPPORTED; }
    // A chat with tools (kavio_vlm_chat); output zeroed by the caller.
    virtual int chat(const kavio_ChatInput* /*input*/, kavio_ChatOutput* /*output*/) {
        return KAVIO_ERROR_NOT_SUPPORTED;
    }
    // A new backend on a sequence of this backend's context, owned by the
    // caller, put into *out (kavio_vlm_create_sequence).
    virtual int create_sequence(VlmBackend** /*out*/) { return KAVIO_ERROR_NOT_SUPPORTED; }
};

// Embeddings and reranking.
class EmbeddingBackend {
public:
    virtual ~EmbeddingBackend() = default;
    virtual int create(const kavio_EmbeddingCreateInput* input) = 0;
    virtual int encode(const kavio_EmbeddingEncodeInput* input,
                       kavio_EmbeddingEncodeOutput* output) = 0;
    virtual int get_runtime_stats(kavio_EmbeddingRuntimeStats* /*stats*/) {
        return KAVIO_ERROR_PARAMETER_NOT_SUPPORTED;
    }
    virtual int rerank(const kavio_EmbeddingRerankInput* /*input*/,
                       kavio_EmbeddingRerankOutput* /*output*/) {
        return KAVIO_ERROR_PARAMETER_NOT_SUPPORTED;
    }
    // Stops the call running on this backend from another thread and
    // forgets a cancel when none runs (kavio_llm_cancel); never blocks.
    virtual int cancel() { return KAVIO_ERROR_NOT_SUPPORTED; }
    // Where the host's progress hook is and the handle to report with it
    // (NULL during create); the default reports nothing.
    virtual void set_progress(kavio_ProgressSource /*source*/, const void* /*handle*/) {}
    virtual int tokenize(const kavio_TokenizeInput* /*input*/, kavio_TokenizeOutput* /*output*/) {
        return KAVIO_ERROR_NOT_SUPPORTED;
    }
    virtual int encode_text(const kavio_EmbeddingEncodeTextInput* /*input*/,
                            kavio_EmbeddingEncodeOutput* /*output*/) {
        return KAVIO_ERROR_NOT_SUPPORTED;
    }
};

}  // namespace kavio
