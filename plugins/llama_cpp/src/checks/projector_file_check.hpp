// Checks on a multimodal projector ("mmproj") file, read before libmtmd loads
// it, for what libmtmd meets with an abort (GGML_ASSERT in its loader or while
// it builds the encoder graph), a NULL tensor or a read out of bounds instead
// of a load error. They read only the GGUF header; what libmtmd refuses
// cleanly stays its to refuse.
#pragma once

#include <string>

#include <gguf.h>

namespace kavio::llama_plugin {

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
    // Empty when libmtmd may be handed the file, else the first key, value or
    // tensor it would abort or crash on (see projector_file_check.cpp for the
    // rules and the projector types they cover).
    std::string malformed;
};

// True when the key is present, a boolean, and true.
bool gguf_bool(const gguf_context* gguf, const char* key);

// Reads the header of the file at path; parsed stays false when gguf cannot.
ProjectorFile inspect_projector_file(const char* path);

}  // namespace kavio::llama_plugin
