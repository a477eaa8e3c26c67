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

// The checks both kinds share; media_allowed as for generation. Zeroes the
// output first.
bool chat_arguments_valid(const char* call, const kavio_ChatInput* input, kavio_ChatOutput* output,
                          bool media_allowed) {
    if (output == nullptr) return false;
    std::memset(output, 0, sizeof(*output));
    return input != nullptr && kavio::generation_config_valid(input->config, media_allowed) &&
           kavio::chat_input_valid(call, *input);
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
    if (!chat_arguments_valid("llm.chat", input, output, false)) return KAVIO_ERROR_INVALID_ARGUMENT;
    KAVIO_TRACE("{}", record(input));
    return bridge::with_backend<LlmBackend>(
        "llm.chat", handle, KAVIO_ERROR_UNKNOWN,
        [&](LlmBackend& backend) { return run_chat(backend, input, output); });
}

KAVIO_API int32_t kavio_vlm_chat(kavio_VLM* handle, const kavio_ChatInput* input,
                                 kavio_ChatOutput* output) {
    if (!chat_arguments_valid("vlm.chat", input, output, true)) return KAVIO_ERROR_INVALID_ARGUMENT;
    KAVIO_TRACE("{}", record(input));
    return bridge::with_backend<VlmBackend>(
        "vlm.chat", handle, KAVIO_ERROR_UNKNOWN,
        [&](VlmBackend& backend) { return run_chat(backend, input, output); });
}

}  // extern "C"
