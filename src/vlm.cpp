// The entry points of generation from text plus images and audio.
#include <cstring>

#include "arguments.hpp"
#include "bridge_support.hpp"
#include "process_info.hpp"

using kavio::VlmBackend;
using kavio::logging::record;
namespace bridge = kavio::bridge;

extern "C" {

KAVIO_API int32_t kavio_vlm_create(const kavio_VlmCreateInput* input, kavio_VLM** out_handle) {
    if (out_handle == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    *out_handle = nullptr;
    if (input == nullptr || !kavio::given(input->plugin_id) || !kavio::create_numbers_valid(input)) {
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    KAVIO_TRACE("{}", record(input));
    return bridge::open_backend<VlmBackend>("vlm.create", input, out_handle);
}

KAVIO_API int32_t kavio_vlm_destroy(kavio_VLM* handle) {
    KAVIO_TRACE("vlm.destroy");
    return bridge::close_backend<VlmBackend>("vlm.destroy", handle);
}

KAVIO_API int32_t kavio_vlm_generate(kavio_VLM* handle, const kavio_VlmGenerateInput* input,
                                     kavio_VlmGenerateOutput* output) {
    if (output == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    std::memset(output, 0, sizeof(*output));
    if (input == nullptr || input->prompt == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    if (!kavio::generation_config_valid(input->config, true)) return KAVIO_ERROR_INVALID_ARGUMENT;
    KAVIO_TRACE("{}", record(input));
    return bridge::with_backend<VlmBackend>(
        "vlm.generate", handle, KAVIO_ERROR_UNKNOWN,
        [&](VlmBackend& backend) { return bridge::run_generation(backend, input, output); });
}

KAVIO_API int32_t kavio_vlm_get_capabilities(kavio_VLM* handle, kavio_VlmCapabilities* caps) {
    KAVIO_TRACE("vlm.get_capabilities");
    if (caps == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    caps->supports_vision = false;
    caps->supports_audio = false;
    return bridge::with_backend<VlmBackend>(
        "vlm.get_capabilities", handle, KAVIO_ERROR_UNKNOWN,
        [&](VlmBackend& backend) { return backend.get_capabilities(caps); });
}

KAVIO_API int32_t kavio_vlm_apply_chat_template(kavio_VLM* handle,
                                                const kavio_VlmApplyChatTemplateInput* input,
                                                kavio_VlmApplyChatTemplateOutput* output) {
    if (output == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    output->prompt = nullptr;
    if (input == nullptr || input->message_count < 0) return KAVIO_ERROR_INVALID_ARGUMENT;
    if (input->message_count > 0) {
        if (input->messages == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
        for (int32_t i = 0; i < input->message_count; ++i) {
            const kavio_VlmChatMessage& message = input->messages[i];
            if (message.content_count < 0 ||
                (message.content_count > 0 && message.contents == nullptr)) {
                return KAVIO_ERROR_INVALID_ARGUMENT;
            }
        }
    }
    KAVIO_TRACE("{}", record(input));
    return bridge::with_backend<VlmBackend>(
        "vlm.apply_chat_template", handle, KAVIO_ERROR_UNKNOWN,
        [&](VlmBackend& backend) { return backend.apply_chat_template(input, output); });
}

KAVIO_API int32_t kavio_vlm_get_runtime_stats(kavio_VLM* handle, kavio_VlmRuntimeStats* stats) {
    KAVIO_TRACE("vlm.get_runtime_stats");
    if (stats == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    stats->model_bytes = -1;
    stats->context_bytes = -1;
    stats->spare_metric = -1;
    stats->resident_bytes = 0;
    stats->device = nullptr;
    return bridge::with_backend<VlmBackend>(
        "vlm.get_runtime_stats", handle, KAVIO_ERROR_UNKNOWN, [&](VlmBackend& backend) {
            const int status = backend.get_runtime_stats(stats);
            stats->resident_bytes = kavio::resident_set_bytes();
            return status;
        });
}

KAVIO_API int32_t kavio_vlm_reset(kavio_VLM* handle) {
    KAVIO_TRACE("vlm.reset");
    return bridge::with_backend<VlmBackend>("vlm.reset", handle, KAVIO_ERROR_UNKNOWN,
                                            [](VlmBackend& backend) { return backend.reset(); });
}

}  // extern "C"
