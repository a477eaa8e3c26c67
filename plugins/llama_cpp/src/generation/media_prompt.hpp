// A multimodal prompt turned into libmtmd chunks with one decoded medium
// alive at a time: libmtmd keeps only what a medium becomes (its
// preprocessed image or spectrogram), not the decoded bitmap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <llama.h>
#include <mtmd.h>

#include "generation/media_markers.hpp"

namespace kavio::llama_plugin {

struct ChunksDeleter {
    void operator()(mtmd_input_chunks* chunks) const noexcept {
        if (chunks != nullptr) mtmd_input_chunks_free(chunks);
    }
};
using ChunksPtr = std::unique_ptr<mtmd_input_chunks, ChunksDeleter>;

// One medium of a prompt: its file and what the prompt uses it as.
struct Medium {
    MediaKind kind;
    const char* path;
};

// The prompt's chunks, in prompt order, in several lists; none is empty.
struct MediaPrompt {
    std::vector<ChunksPtr> parts;
    size_t tokens = 0;       // tokens of all lists
    llama_pos positions = 0; // positions of all lists
};

// Tokenizes prompt, whose markers (bare, as resolve_media_markers leaves
// them) stand for media in order. First every file is checked
// (check_media_file), so a file over a limit is refused before anything is
// decoded; then each medium is decoded and tokenized with the text before it,
// and released. The vocabulary's start token opens the first list; a
// vocabulary that also ends prompts with a token takes all media in one list
// (libmtmd adds both tokens to one call). Returns KAVIO_OK, the code of
// check_media_file, UNSUPPORTED_IMAGE_FORMAT / UNSUPPORTED_AUDIO_FORMAT when
// libmtmd cannot decode or tokenize a medium (or the text of a prompt with an
// image / without one), NOT_SUPPORTED for a video, INVALID_ARGUMENT when
// libmtmd finds the markers and media disagree, OUT_OF_MEMORY.
int32_t tokenize_media_prompt(mtmd_context* projector, const llama_vocab* vocab, const std::string& prompt,
                              const std::string& marker, const std::vector<Medium>& media, MediaPrompt& out);

}  // namespace kavio::llama_plugin
