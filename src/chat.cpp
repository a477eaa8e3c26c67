// The chat entry points of the LLM and VLM: tools, reasoning and
// log-probabilities on top of generation.
#include <cstring>

#include "arguments.hpp"
#include "bridge_support.hpp"
#include "chat_arguments.hpp"

using kavio::LlmBackend;
using kavio::VlmBackend;
using kavio::logging::record;
namespace bridge = kavio::bridge;

namespace {

// The checks both kinds share, in the call frame (a refusal's line becomes
// the call's last error); media_allowed as for generation. Zeroes the output
// first.
int chat_checks(const char* call, const kavio_ChatInput* input, kavio_ChatOutput* output,
                bool media_allowed) {
    if (output == nullptr) return kavio::refuse("output is NULL");
    std::memset(output, 0, sizeof(*output));
    if (input == nullptr) return kavio::refuse("input is NULL");
    if (const char* fault = kavio::generation_config_fault(input->config, media_allowed)) {
        return kavio::refuse(fault);
    }
    return kavio::chat_input_valid(call, *input) ? int{KAVIO_OK} : int{KAVIO_ERROR_INVALID_ARGUMENT};
}

// One chat on a backend, the generation's rate fields derived afterwards
// whatever the status.
template <typename Backend>
int run_chat(Backend& backend, const kavio_ChatInput* input, kavio_ChatOutput* output) {
    const int status = backend.chat(input, output);
    bridge::derive_rates(&output->generation);
    return status;
}

}  // namespace

extern "C" {

KAVIO_API int32_t kavio_llm_chat(kavio_LLM* handle, const kavio_ChatInput* input,
                                 kavio_ChatOutput* output) {
    KAVIO_TRACE("{}", record(input));
    return bridge::with_backend<LlmBackend>(
        "llm.chat", handle, KAVIO_ERROR_UNKNOWN,
        [&] { return chat_checks("llm.chat", input, output, false); },
        [&](LlmBackend& backend) { return run_chat(backend, input, output); });
}

KAVIO_API int32_t kavio_vlm_chat(kavio_VLM* handle, const kavio_ChatInput* input,
                                 kavio_ChatOutput* output) {
    KAVIO_TRACE("{}", record(input));
    return bridge::with_backend<VlmBackend>(
        "vlm.chat", handle, KAVIO_ERROR_UNKNOWN,
        [&] { return chat_checks("vlm.chat", input, output, true); },
        [&](VlmBackend& backend) { return run_chat(backend, input, output); });
}

}  // extern "C"
