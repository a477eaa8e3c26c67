// The logit-bias entry points of LLM and VLM handles: the record is checked
// here (count, entries, each bias), the vocabulary range by the backend.
#include <cmath>

#include "arguments.hpp"
#include "bridge_support.hpp"

using kavio::LlmBackend;
using kavio::VlmBackend;
namespace bridge = kavio::bridge;

namespace {

// Most entries of one call.
constexpr int32_t kMaxLogitBiasEntries = 4096;
// Largest bias either way.
constexpr float kMaxLogitBias = 100.0f;

// The record's count, entries and biases, in the call frame: an error line
// names what is wrong, and becomes the call's last error.
int logit_bias_checks(const char* call, const kavio_LogitBiasInput* input) {
    if (input == nullptr) return kavio::refuse("input is NULL");
    if (input->count < 0 || input->count > kMaxLogitBiasEntries) {
        KAVIO_ERROR("{}: count {} is outside 0..{} (the limit of one call)", call, input->count,
                    kMaxLogitBiasEntries);
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    if (input->count > 0 && input->entries == nullptr) {
        KAVIO_ERROR("{}: entries is NULL for {} biases", call, input->count);
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    for (int32_t i = 0; i < input->count; ++i) {
        const float bias = input->entries[i].bias;
        if (!std::isfinite(bias) || bias < -kMaxLogitBias || bias > kMaxLogitBias) {
            KAVIO_ERROR("{}: the bias of entry {} (token {}) is {}, outside -{}..{}", call, i,
                        input->entries[i].token, bias, kMaxLogitBias, kMaxLogitBias);
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
    }
    return KAVIO_OK;
}

}  // namespace

extern "C" {

KAVIO_API int32_t kavio_llm_set_logit_bias(kavio_LLM* handle, const kavio_LogitBiasInput* input) {
    KAVIO_TRACE("llm.set_logit_bias {}", kavio::logging::record(input));
    return bridge::with_backend<LlmBackend>(
        "llm.set_logit_bias", handle, KAVIO_ERROR_UNKNOWN,
        [&] { return logit_bias_checks("llm.set_logit_bias", input); },
        [&](LlmBackend& backend) { return backend.set_logit_bias(input); });
}

KAVIO_API int32_t kavio_vlm_set_logit_bias(kavio_VLM* handle, const kavio_LogitBiasInput* input) {
    KAVIO_TRACE("vlm.set_logit_bias {}", kavio::logging::record(input));
    return bridge::with_backend<VlmBackend>(
        "vlm.set_logit_bias", handle, KAVIO_ERROR_UNKNOWN,
        [&] { return logit_bias_checks("vlm.set_logit_bias", input); },
        [&](VlmBackend& backend) { return backend.set_logit_bias(input); });
}

}  // extern "C"
