// The image prompt of attention_bench: an image and a short text through raw
// libmtmd into a language model, timed with flash attention on and off in both
// the projector's image encoder and the language model's context.
#pragma once

#include <llama.h>

namespace kavio_bench {

struct ImagePromptOptions {
    const char* mmproj = nullptr;  // the projector file that goes with the model
    const char* image = nullptr;   // an image file; NULL: a synthetic picture
    int threads = 2;
    int runs = 3;
    int decode = 32;               // single-token decode steps after the prompt
};

// Per repetition and setting (alternating which goes first): the encoding of
// the image, the evaluation of the prompt (text tokens and image embeddings)
// in a fresh, warmed-up context, then o.decode decode steps after it. Prints
// the medians. Returns false, after a message on stderr, when the projector,
// the image or an evaluation fails.
bool run_image_prompt(llama_model* model, const ImagePromptOptions& o);

}  // namespace kavio_bench
