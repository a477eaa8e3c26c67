// The text-generation entry points.
#include <cstring>

#include "arguments.hpp"
#include "bridge_support.hpp"
#include "stats_calls.hpp"
#include "text_arguments.hpp"

using kavio::LlmBackend;
using kavio::refuse;
using kavio::logging::record;
namespace bridge = kavio::bridge;

namespace {

// The checks of a KV-cache file call: the output's preset and a given path.
template <typename Input, typename Output>
int kv_cache_checks(const Input* input, Output* output) {
    // Cleared before the input is looked at, so a refused call still leaves reserved at 0. A null
    // output is no error here: the preset is skipped and the null pointer goes on to the backend
    // call.
    if (output != nullptr) output->reserved = 0;
    if (input == nullptr) return refuse("input is NULL");
    if (!kavio::given(input->path)) return refuse("path is not given");
    return KAVIO_OK;
}

}  // namespace

extern "C" {

KAVIO_API int32_t kavio_llm_create(const kavio_LlmCreateInput* input, kavio_LLM** out_handle) {
    // record wraps only the address and reads nothing behind it, so the line can be made before
    // input is checked; a null pointer prints as "nullptr".
    KAVIO_TRACE("{}", record(input));
    return bridge::open_backend<LlmBackend>("llm.create", input, out_handle,
                                           [&] { return kavio::create_checks(input, out_handle); });
}

KAVIO_API int32_t kavio_llm_destroy(kavio_LLM* handle) {
    KAVIO_TRACE("llm.destroy");
    return bridge::close_backend<LlmBackend>("llm.destroy", handle);
}

// The checks look at out_handle alone; base goes to open_sequence as it came.
KAVIO_API int32_t kavio_llm_create_sequence(kavio_LLM* base, kavio_LLM** out_handle) {
    KAVIO_TRACE("llm.create_sequence");
    return bridge::open_sequence<LlmBackend>("llm.create_sequence", base, out_handle,
                                             [&] { return kavio::sequence_checks(out_handle); });
}

// Takes either text or tokens. With token_count 5 and tokens set, prompt may be null; with
// token_count 0, prompt must be non-null, though an empty string passes. When both are given the
// checks accept it and leave the choice to run_generation.
KAVIO_API int32_t kavio_llm_generate(kavio_LLM* handle, const kavio_LlmGenerateInput* input,
                                     kavio_LlmGenerateOutput* output) {
    KAVIO_TRACE("{}", record(input));
    return bridge::with_backend<LlmBackend>(
        "llm.generate", handle, KAVIO_ERROR_UNKNOWN,
        [&] {
            if (output == nullptr) return refuse("output is NULL");
            // Zeroed ahead of the input checks, so a refusal below leaves no stale values in the
            // record. Pointers kept from an earlier call are overwritten, not freed.
            std::memset(output, 0, sizeof(*output));
            if (input == nullptr) return refuse("input is NULL");
            // Has to be tested by itself: the two checks below cover only zero and positive
            // counts, so -1 with null tokens would pass both.
            if (input->token_count < 0) return refuse("token_count is negative");
            if (input->token_count == 0 && input->prompt == nullptr) {
                return refuse("prompt is NULL and token_count is 0");
            }
            if (input->token_count > 0 && input->tokens == nullptr) {
                return refuse("tokens is NULL and token_count is positive");
            }
            // The result is null when the config is acceptable, otherwise the text that becomes
            // the refusal.
            if (const char* fault = kavio::generation_config_fault(input->config, false)) {
                return refuse(fault);
            }
            // The lambda declares no return type, so all its returns must deduce the same one;
            // int{} makes the constant match what refuse returns.
            return int{KAVIO_OK};
        },
        [&](LlmBackend& backend) { return bridge::run_generation(backend, input, output); });
}

KAVIO_API int32_t kavio_llm_apply_chat_template(kavio_LLM* handle,
                                                const kavio_LlmApplyChatTemplateInput* input,
                                                kavio_LlmApplyChatTemplateOutput* output) {
    KAVIO_TRACE("{}", record(input));
    return bridge::with_backend<LlmBackend>(
        "llm.apply_chat_template", handle, KAVIO_ERROR_UNKNOWN,
        [&] {
            if (output == nullptr) return refuse("output is NULL");
            // Only prompt is preset; other fields keep the caller's values until the backend
            // writes them.
            output->prompt = nullptr;
            if (input == nullptr) return refuse("input is NULL");
            if (input->message_count < 0) return refuse("message_count is negative");
            // A null messages pointer is refused only for a positive count, so an empty
            // conversation (count 0, messages null) reaches the backend.
            if (input->message_count > 0 && input->messages == nullptr) {
                return refuse("messages is NULL and message_count is positive");
            }
            return int{KAVIO_OK};
        },
        [&](LlmBackend& backend) { return backend.apply_chat_template(input, output); });
}

// Loading and saving use different record types, but both have path and reserved, which is all the
// shared kv_cache_checks template touches.
KAVIO_API int32_t kavio_llm_load_kv_cache(kavio_LLM* handle, const kavio_KvCacheLoadInput* input,
                                          kavio_KvCacheLoadOutput* output) {
    KAVIO_TRACE("{}", record(input));
    return bridge::with_backend<LlmBackend>(
        "llm.load_kv_cache", handle, KAVIO_ERROR_UNKNOWN,
        [&] { return kv_cache_checks(input, output); },
        [&](LlmBackend& backend) { return backend.load_kv_cache(input, output); });
}

KAVIO_API int32_t kavio_llm_save_kv_cache(kavio_LLM* handle, const kavio_KvCacheSaveInput* input,
                                          kavio_KvCacheSaveOutput* output) {
    KAVIO_TRACE("{}", record(input));
    return bridge::with_backend<LlmBackend>(
        "llm.save_kv_cache", handle, KAVIO_ERROR_UNKNOWN,
        [&] { return kv_cache_checks(input, output); },
        [&](LlmBackend& backend) { return backend.save_kv_cache(input, output); });
}

KAVIO_API int32_t kavio_llm_get_model_info(kavio_LLM* handle, kavio_LlmModelInfo* info) {
    KAVIO_TRACE("llm.get_model_info");
    return bridge::with_backend<LlmBackend>(
        "llm.get_model_info", handle, KAVIO_ERROR_UNKNOWN,
        [&] {
            if (info == nullptr) return refuse("info is NULL");
            // Done in the checks, before the backend sees the record, so fields it does not fill
            // read as zero.
            std::memset(info, 0, sizeof(*info));
            return int{KAVIO_OK};
        },
        [&](LlmBackend& backend) { return backend.get_model_info(info); });
}

KAVIO_API int32_t kavio_llm_get_runtime_stats(kavio_LLM* handle, kavio_LlmRuntimeStats* stats) {
    KAVIO_TRACE("llm.get_runtime_stats");
    return bridge::with_backend<LlmBackend>(
        "llm.get_runtime_stats", handle, KAVIO_ERROR_UNKNOWN,
        [&] { return kavio::preset_stats(stats); },
        [&](LlmBackend& backend) { return kavio::backend_stats(backend, stats); });
}

// Gives with_backend KAVIO_ERROR_TOKENIZE, where the other with_backend calls in this file give
// KAVIO_ERROR_UNKNOWN.
KAVIO_API int32_t kavio_llm_tokenize(kavio_LLM* handle, const kavio_TokenizeInput* input,
                                     kavio_TokenizeOutput* output) {
    KAVIO_TRACE("{}", record(input));
    return bridge::with_backend<LlmBackend>(
        "llm.tokenize", handle, KAVIO_ERROR_TOKENIZE,
        [&] { return kavio::tokenize_checks("llm.tokenize", input, output); },
        [&](LlmBackend& backend) { return backend.tokenize(input, output); });
}

KAVIO_API int32_t kavio_llm_detokenize(kavio_LLM* handle, const kavio_DetokenizeInput* input,
                                       kavio_DetokenizeOutput* output) {
    KAVIO_TRACE("{}", record(input));
    return bridge::with_backend<LlmBackend>(
        "llm.detokenize", handle, KAVIO_ERROR_UNKNOWN,
        [&] {
            if (output == nullptr) return refuse("output is NULL");
            output->text = nullptr;
            if (input == nullptr) return refuse("input is NULL");
            // The validator takes a reference, so the null test above must come first. It answers
            // with a bool, which is turned into a status here; both arms are int to agree with the
            // refuse returns.
            return kavio::detokenize_input_valid("llm.detokenize", *input)
                       ? int{KAVIO_OK}
                       : int{KAVIO_ERROR_INVALID_ARGUMENT};
        },
        [&](LlmBackend& backend) { return backend.detokenize(input, output); });
}

// Has no input or output record, so no checks callable is passed, only the backend call.
KAVIO_API int32_t kavio_llm_reset(kavio_LLM* handle) {
    KAVIO_TRACE("llm.reset");
    return bridge::with_backend<LlmBackend>("llm.reset", handle, KAVIO_ERROR_UNKNOWN,
                                            [](LlmBackend& backend) { return backend.reset(); });
}

}  // extern "C"
