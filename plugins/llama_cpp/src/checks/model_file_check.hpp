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

#include "placement/attention_timing.hpp"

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
    // The heads of the first layer with attention; zero when the file does
    // not say (or has none), or a rule refused it.
    AttentionShape attention;
};

// Reads the header of the model file at path once and checks it against the
// rules of model_file_check.cpp for the given use.
ModelFileFacts inspect_model_file(const char* path, ModelUse use);

}  // namespace kavio::llama_plugin
