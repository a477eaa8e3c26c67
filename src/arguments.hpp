// Argument checks shared by the entry points of several model kinds.
#pragma once

#include <cstring>
#include <string>

#include "call_frame.hpp"
#include "errors.hpp"
#include "kavio/kavio.h"

namespace kavio {

// Refuses the arguments of the call whose frame is open on this thread:
// "<frame name>: <why>" becomes its last error. Returns
// KAVIO_ERROR_INVALID_ARGUMENT.
inline int refuse(const char* why) {
    const CallFrame* frame = CallFrame::current();
    set_last_error(std::string(frame != nullptr ? frame->name() : "kavio") + ": " + why);
    return KAVIO_ERROR_INVALID_ARGUMENT;
}

// A string that is "given": non-NULL and not empty.
inline bool given(const char* text) noexcept { return text != nullptr && text[0] != '\0'; }

// What create_numbers_valid requires, as a refusal says it.
inline constexpr const char* kCreateNumbersRule =
    "n_ctx, n_threads, n_threads_batch, n_batch, n_ubatch and n_seq_max must be >= 0, and "
    "n_gpu_layers >= -1";

// Counts and sizes of a create record (LLM and VLM share the layout rules).
template <typename CreateInput>
bool create_numbers_valid(const CreateInput* in) noexcept {
    return in->n_ctx >= 0 && in->n_threads >= 0 && in->n_threads_batch >= 0 && in->n_batch >= 0 &&
           in->n_ubatch >= 0 && in->n_seq_max >= 0 && in->n_gpu_layers >= -1;
}

// The checks of an LLM or VLM create: out_handle given (then *out_handle is
// set to NULL), input given, plugin_id given, and the context numbers.
template <typename CreateInput, typename Handle>
int create_checks(const CreateInput* input, Handle** out_handle) {
    if (out_handle == nullptr) return refuse("out_handle is NULL");
    *out_handle = nullptr;
    if (input == nullptr) return refuse("input is NULL");
    if (!given(input->plugin_id)) return refuse("plugin_id is not given");
    if (!create_numbers_valid(input)) return refuse(kCreateNumbersRule);
    return KAVIO_OK;
}

// The checks of kavio_llm_create_sequence and kavio_vlm_create_sequence:
// out_handle given (then *out_handle is set to NULL).
template <typename Handle>
int sequence_checks(Handle** out_handle) {
    if (out_handle == nullptr) return refuse("out_handle is NULL");
    *out_handle = nullptr;
    return KAVIO_OK;
}

// Every entry of a string array is non-NULL (and, with require_text, not empty).
inline bool entries_valid(const char* const* entries, int32_t count, bool require_text) noexcept {
    if (count > 0 && entries == nullptr) return false;
    for (int32_t i = 0; i < count; ++i) {
        if (entries[i] == nullptr) return false;
        if (require_text && entries[i][0] == '\0') return false;
    }
    return true;
}

// The checks of a generation config that LLM and VLM share, counts before
// entries: nullptr when they pass, else what is wrong. With media_allowed
// unset (LLM), non-zero media counts fail before any entry is read, and media
// arrays are never read; with it set (VLM), each of the first image_count /
// audio_count media entries must be given.
inline const char* generation_config_fault(const kavio_GenerationConfig* config,
                                           bool media_allowed) noexcept {
    if (config == nullptr) return nullptr;
    if (config->max_tokens < 0 || config->stop_count < 0 || config->n_past < 0 ||
        config->image_count < 0 || config->audio_count < 0 || config->n_keep < 0) {
        return "config has a negative count (max_tokens, stop_count, n_past, image_count, "
               "audio_count or n_keep)";
    }
    if (!media_allowed && (config->image_count != 0 || config->audio_count != 0)) {
        return "config names images or audio, which a text model cannot take";
    }
    if (!entries_valid(config->stop_sequences, config->stop_count, false)) {
        return "config->stop_sequences or one of its entries is NULL";
    }
    if (media_allowed && (!entries_valid(config->image_paths, config->image_count, true) ||
                          !entries_valid(config->audio_paths, config->audio_count, true))) {
        return "config->image_paths or audio_paths, or one of their entries, is not given";
    }
    return nullptr;
}

}  // namespace kavio
