// Checks on a GGUF model file for what llama.cpp meets with an abort
// (GGML_ASSERT, GGML_ABORT, an exception through its C interface) instead of a
// load error, run before the file is handed to llama_model_load_from_file. They
// read only the metadata, which costs little next to the load; a file gguf
// cannot parse, or one llama.cpp refuses with an error of its own, is left for
// llama.cpp to refuse. The projector part checks what libmtmd would load
// without reading it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <gguf.h>

namespace kavio::llama_plugin {

// Largest tensor count a model file may list in its header. gguf's parser
// compares every tensor name with every earlier one, so a file listing tens of
// thousands of tensors spends seconds there before anything else runs; the
// largest real models list a little over a thousand tensors (a 126-layer
// dense model 1,138, a 61-layer model with 256 experts per layer about 1,100,
// experts stored one tensor each about 2,000), and 8,192 leaves four times
// that. Checked from the header bytes, before gguf parses the file.
inline constexpr uint64_t kMaxModelTensors = 8192;
// Largest metadata key count a model file may list; the parser compares every
// key with every earlier one too. Real models carry fewer than a hundred keys
// (the vocabulary is one array key).
inline constexpr uint64_t kMaxModelKeys = 4096;

// What the caller is about to do with the model: some values only abort on
// the way a handle uses them.
enum class ModelUse {
    generation,               // LLM and VLM creates: decode without embeddings
    embedding,                // embedding create with the pooling the file names
    embedding_chosen_pooling  // embedding create with a pooling the caller chose
};

// What the pre-check learned from a model file's metadata.
struct ModelFileFacts {
    // Empty when llama.cpp may be handed the file, else the reason it must
    // not (one sentence naming the key or the limit).
    std::string hazard;
    // The file holds a classifier head (cls.weight or cls.output.weight).
    bool classifier_head = false;
};

// Reads the header of the model file at path once and checks it against the
// rules of model_file_check.cpp for the given use.
ModelFileFacts inspect_model_file(const char* path, ModelUse use);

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
