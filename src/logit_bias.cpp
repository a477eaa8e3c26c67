// The logit-bias entry points of LLM and VLM handles: the record is checked
// here (count, entries, each bias), the vocabulary range by the backend.
#include <cmath>

#include "bridge_support.hpp"

using kavio::LlmBackend;
using kavio::VlmBackend;
namespace bridge = kavio::bridge;

namespace {

// Most entries of one call.
constexpr int32_t kMaxLogitBiasEntries = 4096;
// Largest bias either way.
constexpr float kMaxLogitBias = 100.0f;

// The record's count, entries and biases, with an error line naming what is
// wrong (offered to the call frame as its reason).
bool logit_bias_input_valid(const char* call, const kavio_LogitBiasInput* input) {
    if (input == nullptr) return false;
    if (input->count < 0 || input->count > kMaxLogitBiasEntries) {
        KAVIO_ERROR("{}: count {} is outside 0..{} (the limit of one call)", call, input->count,
                    kMaxLogitBiasEntries);
        return false;
    }
    if (input->count > 0 && input->entries == nullptr) {
        KAVIO_ERROR("{}: entries is NULL for {} biases", call, input->count);
        return false;
    }
    for (int32_t i = 0; i < input->count; ++i) {
        const float bias = input->entries[i].bias;
        if (!std::isfinite(bias) || bias < -kMaxLogitBias || bias > kMaxLogitBias) {
            KAVIO_ERROR("{}: the bias of entry {} (token {}) is {}, outside -{}..{}", call, i,
                        input->entries[i].token, bias, kMaxLogitBias, kMaxLogitBias);
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

KAVIO_API int32_t kavio_llm_set_logit_bias(kavio_LLM* handle, const kavio_LogitBiasInput* input) {
    if (!logit_bias_input_valid("llm.set_logit_bias", input)) return KAVIO_ERROR_INVALID_ARGUMENT;
    KAVIO_TRACE("llm.set_logit_bias count={}", input->count);
    return bridge::with_backend<LlmBackend>(
        "llm.set_logit_bias", handle, KAVIO_ERROR_UNKNOWN,
        [&](LlmBackend& backend) { return backend.set_logit_bias(input); });
}

KAVIO_API int32_t kavio_vlm_set_logit_bias(kavio_VLM* handle, const kavio_LogitBiasInput* input) {
    if (!logit_bias_input_valid("vlm.set_logit_bias", input)) return KAVIO_ERROR_INVALID_ARGUMENT;
    KAVIO_TRACE("vlm.set_logit_bias count={}", input->count);
    return bridge::with_backend<VlmBackend>(
        "vlm.set_logit_bias", handle, KAVIO_ERROR_UNKNOWN,
        [&](VlmBackend& backend) { return backend.set_logit_bias(input); });
}

}  // extern "C"
