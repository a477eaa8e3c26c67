// Checks on a GGUF model file for what llama.cpp meets with an abort
// (GGML_ASSERT) instead of a load error. They read only the metadata, which
// costs little next to the load; a file gguf cannot parse is left for
// llama.cpp to refuse with its own error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>

#include <gguf.h>

namespace kavio::llama_plugin {

// Empty when llama.cpp may be handed the file, else the reason it must not.
inline std::string model_file_hazard(const char* path) {
    gguf_init_params params{};
    params.no_alloc = true;
    std::unique_ptr<gguf_context, decltype(&gguf_free)> gguf(gguf_init_from_file(path, params), gguf_free);
    if (!gguf) return {};

    // The vocabulary loader asserts that no two tokens share a text; an empty
    // text stands for "[EMPTY_<index>]" there.
    const int64_t tokens = gguf_find_key(gguf.get(), "tokenizer.ggml.tokens");
    if (tokens >= 0 && gguf_get_kv_type(gguf.get(), tokens) == GGUF_TYPE_ARRAY &&
        gguf_get_arr_type(gguf.get(), tokens) == GGUF_TYPE_STRING) {
        const auto count = static_cast<uint32_t>(gguf_get_arr_n(gguf.get(), tokens));
        std::unordered_set<std::string> seen;
        seen.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            std::string word = gguf_get_arr_str(gguf.get(), tokens, i);
            if (word.empty()) word = "[EMPTY_" + std::to_string(i) + "]";
            if (!seen.insert(word).second) return "token " + std::to_string(i) + " repeats the text of an earlier token";
        }
    }
    return {};
}

// What a projector file's GGUF header says, read before libmtmd loads it.
struct ProjectorFile {
    bool parsed = false;  // a GGUF header could be read
    bool vision = false;  // clip.has_vision_encoder
    bool audio = false;   // clip.has_audio_encoder
    // libmtmd reads a projector's tensors without checking that the reads got
    // their bytes, so a cut file would load with weights it never read. Empty
    // when every tensor's data lies within the file, else the first that does
    // not.
    std::string hazard;
};

inline bool gguf_bool(const gguf_context* gguf, const char* key) {
    const int64_t id = gguf_find_key(gguf, key);
    return id >= 0 && gguf_get_kv_type(gguf, id) == GGUF_TYPE_BOOL && gguf_get_val_bool(gguf, id);
}

inline ProjectorFile inspect_projector_file(const char* path) {
    ProjectorFile facts;
    gguf_init_params params{};
    params.no_alloc = true;
    std::unique_ptr<gguf_context, decltype(&gguf_free)> gguf(gguf_init_from_file(path, params), gguf_free);
    if (!gguf) return facts;
    facts.parsed = true;
    facts.vision = gguf_bool(gguf.get(), "clip.has_vision_encoder");
    facts.audio = gguf_bool(gguf.get(), "clip.has_audio_encoder");
    std::error_code error;
    const std::uintmax_t file_size = std::filesystem::file_size(path, error);
    if (error) return facts;
    const std::uintmax_t base = gguf_get_data_offset(gguf.get());
    for (int64_t i = 0; i < gguf_get_n_tensors(gguf.get()); ++i) {
        const std::uintmax_t offset = gguf_get_tensor_offset(gguf.get(), i);
        const std::uintmax_t size = gguf_get_tensor_size(gguf.get(), i);
        if (base > file_size || offset > file_size - base || size > file_size - base - offset) {
            facts.hazard = std::string("the data of tensor ") + gguf_get_tensor_name(gguf.get(), i) +
                           " ends past the end of the file";
            break;
        }
    }
    return facts;
}

}  // namespace kavio::llama_plugin
