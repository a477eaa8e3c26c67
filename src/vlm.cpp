// The entry points of generation from text plus images and audio.
#include <cstring>

#include "arguments.hpp"
#include "bridge_support.hpp"
#include "stats_calls.hpp"

using kavio::refuse;
using kavio::VlmBackend;
using kavio::logging::record;
namespace bridge = kavio::bridge;

extern "C" {

KAVIO_API int32_t kavio_vlm_create(const kavio_VlmCreateInput* input, kavio_VLM** out_handle) {
    KAVIO_TRACE("{}", record(input));
    // The checks go in as a callable, so open_backend decides when they run and can report a
    // refusal under the name "vlm.create".
    return bridge::open_backend<VlmBackend>("vlm.create", input, out_handle,
                                           [&] { return kavio::create_checks(input, out_handle); });
}

KAVIO_API int32_t kavio_vlm_destroy(kavio_VLM* handle) {
    KAVIO_TRACE("vlm.destroy");
    return bridge::close_backend<VlmBackend>("vlm.destroy", handle);
}

// The out_handle check outranks the base handle: with both NULL the call returns
// KAVIO_ERROR_INVALID_ARGUMENT, and with only base NULL it returns KAVIO_ERROR_NOT_INITIALIZED.
KAVIO_API int32_t kavio_vlm_create_sequence(kavio_VLM* base, kavio_VLM** out_handle) {
    KAVIO_TRACE("vlm.create_sequence");
    return bridge::open_sequence<VlmBackend>("vlm.create_sequence", base, out_handle,
                                             [&] { return kavio::sequence_checks(out_handle); });
}

KAVIO_API int32_t kavio_vlm_generate(kavio_VLM* handle, const kavio_VlmGenerateInput* input,
                                     kavio_VlmGenerateOutput* output) {
    KAVIO_TRACE("{}", record(input));
    // The first callable judges the arguments and presets the output without a backend; the second
    // receives the VlmBackend and does the work. Keep anything that needs the backend out of the
    // first.
    return bridge::with_backend<VlmBackend>(
        "vlm.generate", handle, KAVIO_ERROR_UNKNOWN,
        [&] {
            if (output == nullptr) return refuse("output is NULL");
            // Must follow the output check and precede the input checks, so that a refused call
            // leaves a NULL text and zero counters instead of the caller's old bytes.
            std::memset(output, 0, sizeof(*output));
            if (input == nullptr) return refuse("input is NULL");
            if (input->prompt == nullptr) return refuse("prompt is NULL");
            // A non-NULL result is the reason for refusal and is passed on as it stands; NULL lets
            // the config through.
            if (const char* fault = kavio::generation_config_fault(input->config, true)) {
                return refuse(fault);
            }
            // A lambda without a declared return type needs the same type from all its returns, so
            // the constant is made an int to match refuse.
            return int{KAVIO_OK};
        },
        [&](VlmBackend& backend) { return bridge::run_generation(backend, input, output); });
}

KAVIO_API int32_t kavio_vlm_get_capabilities(kavio_VLM* handle, kavio_VlmCapabilities* caps) {
    KAVIO_TRACE("vlm.get_capabilities");
    return bridge::with_backend<VlmBackend>(
        "vlm.get_capabilities", handle, KAVIO_ERROR_UNKNOWN,
        [&] {
            if (caps == nullptr) return refuse("caps is NULL");
            // Both flags start as false, so a call that fails before the backend fills them in
            // claims no support.
            caps->supports_vision = false;
            caps->supports_audio = false;
            return int{KAVIO_OK};
        },
        [&](VlmBackend& backend) { return backend.get_capabilities(caps); });
}

KAVIO_API int32_t kavio_vlm_apply_chat_template(kavio_VLM* handle,
                                                const kavio_VlmApplyChatTemplateInput* input,
                                                kavio_VlmApplyChatTemplateOutput* output) {
    KAVIO_TRACE("{}", record(input));
    return bridge::with_backend<VlmBackend>(
        "vlm.apply_chat_template", handle, KAVIO_ERROR_UNKNOWN,
        [&] {
            if (output == nullptr) return refuse("output is NULL");
            // Overwrites whatever pointer the caller left here before the first check of the
            // input, so prompt can be handed to kavio_free after a refusal.
            output->prompt = nullptr;
            if (input == nullptr) return refuse("input is NULL");
            if (input->message_count < 0) return refuse("message_count is negative");
            // A count of zero is accepted with or without an array. The NULL test has to come
            // before the loop, which indexes messages up to message_count.
            if (input->message_count > 0 && input->messages == nullptr) {
                return refuse("messages is NULL and message_count is positive");
            }
            for (int32_t i = 0; i < input->message_count; ++i) {
                const kavio_VlmChatMessage& message = input->messages[i];
                // The same rule as for the messages, applied to each one: {count 0, NULL} passes,
                // {count 1, NULL} and {count -1, anything} are refused. One bad message refuses
                // the whole call.
                if (message.content_count < 0 ||
                    (message.content_count > 0 && message.contents == nullptr)) {
                    return refuse("a message's content_count is negative, or its contents NULL");
                }
            }
            return int{KAVIO_OK};
        },
        [&](VlmBackend& backend) { return backend.apply_chat_template(input, output); });
}

KAVIO_API int32_t kavio_vlm_get_runtime_stats(kavio_VLM* handle, kavio_VlmRuntimeStats* stats) {
    KAVIO_TRACE("vlm.get_runtime_stats");
    return bridge::with_backend<VlmBackend>(
        "vlm.get_runtime_stats", handle, KAVIO_ERROR_UNKNOWN,
        [&] { return kavio::preset_stats(stats); },
        [&](VlmBackend& backend) { return kavio::backend_stats(backend, stats); });
}

KAVIO_API int32_t kavio_vlm_reset(kavio_VLM* handle) {
    KAVIO_TRACE("vlm.reset");
    // There is no argument beyond the handle, so only the work is passed and no check.
    return bridge::with_backend<VlmBackend>("vlm.reset", handle, KAVIO_ERROR_UNKNOWN,
                                            [](VlmBackend& backend) { return backend.reset(); });
}

}  // extern "C"
