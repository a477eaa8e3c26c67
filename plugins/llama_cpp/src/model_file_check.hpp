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

}  // namespace kavio::llama_plugin
