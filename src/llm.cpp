// The text-generation entry points.
#include <cstring>

#include "arguments.hpp"
#include "bridge_support.hpp"
#include "process_info.hpp"
#include "text_arguments.hpp"

using kavio::LlmBackend;
using kavio::logging::record;
namespace bridge = kavio::bridge;

extern "C" {

KAVIO_API int32_t kavio_llm_create(const kavio_LlmCreateInput* input, kavio_LLM** out_handle) {
    if (out_handle == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    *out_handle = nullptr;
    if (input == nullptr || !kavio::given(input->plugin_id) || !kavio::create_numbers_valid(input)) {
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    KAVIO_TRACE("{}", record(input));
    return bridge::open_backend<LlmBackend>("llm.create", input, out_handle);
}

KAVIO_API int32_t kavio_llm_destroy(kavio_LLM* handle) {
    KAVIO_TRACE("llm.destroy");
    return bridge::close_backend<LlmBackend>("llm.destroy", handle);
}

KAVIO_API int32_t kavio_llm_generate(kavio_LLM* handle, const kavio_LlmGenerateInput* input,
                                     kavio_LlmGenerateOutput* output) {
    if (output == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    std::memset(output, 0, sizeof(*output));
    if (input == nullptr || input->token_count < 0) return KAVIO_ERROR_INVALID_ARGUMENT;
    if (input->token_count == 0 ? input->prompt == nullptr : input->tokens == nullptr) {
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    const kavio_GenerationConfig* config = input->config;
    if (!kavio::generation_config_valid(config, false)) return KAVIO_ERROR_INVALID_ARGUMENT;
    KAVIO_TRACE("{}", record(input));
    return bridge::with_backend<LlmBackend>(
        "llm.generate", handle, KAVIO_ERROR_UNKNOWN,
        [&](LlmBackend& backend) { return bridge::run_generation(backend, input, output); });
}

KAVIO_API int32_t kavio_llm_apply_chat_template(kavio_LLM* handle,
                                                const kavio_LlmApplyChatTemplateInput* input,
                                                kavio_LlmApplyChatTemplateOutput* output) {
    if (output == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    output->prompt = nullptr;
    if (input == nullptr || input->message_count < 0 ||
        (input->message_count > 0 && input->messages == nullptr)) {
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    KAVIO_TRACE("{}", record(input));
    return bridge::with_backend<LlmBackend>(
        "llm.apply_chat_template", handle, KAVIO_ERROR_UNKNOWN,
        [&](LlmBackend& backend) { return backend.apply_chat_template(input, output); });
}

KAVIO_API int32_t kavio_llm_load_kv_cache(kavio_LLM* handle, const kavio_KvCacheLoadInput* input,
                                          kavio_KvCacheLoadOutput* output) {
    if (output != nullptr) output->reserved = 0;
    if (input == nullptr || !kavio::given(input->path)) return KAVIO_ERROR_INVALID_ARGUMENT;
    KAVIO_TRACE("{}", record(input));
    return bridge::with_backend<LlmBackend>(
        "llm.load_kv_cache", handle, KAVIO_ERROR_UNKNOWN,
        [&](LlmBackend& backend) { return backend.load_kv_cache(input, output); });
}

KAVIO_API int32_t kavio_llm_save_kv_cache(kavio_LLM* handle, const kavio_KvCacheSaveInput* input,
                                          kavio_KvCacheSaveOutput* output) {
    if (output != nullptr) output->reserved = 0;
    if (input == nullptr || !kavio::given(input->path)) return KAVIO_ERROR_INVALID_ARGUMENT;
    KAVIO_TRACE("{}", record(input));
    return bridge::with_backend<LlmBackend>(
        "llm.save_kv_cache", handle, KAVIO_ERROR_UNKNOWN,
        [&](LlmBackend& backend) { return backend.save_kv_cache(input, output); });
}

KAVIO_API int32_t kavio_llm_get_model_info(kavio_LLM* handle, kavio_LlmModelInfo* info) {
    KAVIO_TRACE("llm.get_model_info");
    if (info == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    std::memset(info, 0, sizeof(*info));
    return bridge::with_backend<LlmBackend>(
        "llm.get_model_info", handle, KAVIO_ERROR_UNKNOWN,
        [&](LlmBackend& backend) { return backend.get_model_info(info); });
}

KAVIO_API int32_t kavio_llm_get_runtime_stats(kavio_LLM* handle, kavio_LlmRuntimeStats* stats) {
    KAVIO_TRACE("llm.get_runtime_stats");
    if (stats == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    stats->model_bytes = -1;
    stats->context_bytes = -1;
    stats->spare_metric = -1;
    stats->resident_bytes = 0;
    stats->device = nullptr;
    return bridge::with_backend<LlmBackend>(
        "llm.get_runtime_stats", handle, KAVIO_ERROR_UNKNOWN, [&](LlmBackend& backend) {
            const int status = backend.get_runtime_stats(stats);
            stats->resident_bytes = kavio::resident_set_bytes();
            return status;
        });
}

KAVIO_API int32_t kavio_llm_tokenize(kavio_LLM* handle, const kavio_TokenizeInput* input,
                                     kavio_TokenizeOutput* output) {
    if (output == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    std::memset(output, 0, sizeof(*output));
    if (input == nullptr || input->text == nullptr ||
        !kavio::tokenize_input_valid("llm.tokenize", *input)) {
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    KAVIO_TRACE("{}", record(input));
    return bridge::with_backend<LlmBackend>(
        "llm.tokenize", handle, KAVIO_ERROR_TOKENIZE,
        [&](LlmBackend& backend) { return backend.tokenize(input, output); });
}

KAVIO_API int32_t kavio_llm_detokenize(kavio_LLM* handle, const kavio_DetokenizeInput* input,
                                       kavio_DetokenizeOutput* output) {
    if (output == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    output->text = nullptr;
    if (input == nullptr || !kavio::detokenize_input_valid("llm.detokenize", *input)) {
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    KAVIO_TRACE("{}", record(input));
    return bridge::with_backend<LlmBackend>(
        "llm.detokenize", handle, KAVIO_ERROR_UNKNOWN,
        [&](LlmBackend& backend) { return backend.detokenize(input, output); });
}

KAVIO_API int32_t kavio_llm_reset(kavio_LLM* handle) {
    KAVIO_TRACE("llm.reset");
    return bridge::with_backend<LlmBackend>("llm.reset", handle, KAVIO_ERROR_UNKNOWN,
                                            [](LlmBackend& backend) { return backend.reset(); });
}

}  // extern "C"
