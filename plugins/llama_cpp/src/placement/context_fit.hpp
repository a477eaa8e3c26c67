// The memory a generation context will take, estimated before anything is
// allocated, checked against free memory: an explicit context size that
// cannot fit is refused, a size of 0 ("the model's own") is fitted down.
#pragma once

#include <cstdint>

#include <llama.h>

namespace kavio::llama_plugin {

// A size of 0 is never fitted below this many tokens (or the model's own
// size when that is smaller): room for a short prompt and its answer.
inline constexpr uint32_t kSmallestFittedContext = 512;

// Estimates the memory of the model at model_path, loaded with model_params,
// with a context made from params, per memory: host RAM (weights mapped from
// the file not counted) and each accelerator the model uses. With
// weights_loaded (a handle holds this model already, and the new one shares
// it: shared_models.hpp) no weights are counted, only the context. The estimate
// comes from llama.cpp's dry run (the model loaded without its weights,
// contexts of at most 65536 cells measured without allocating them and larger
// sizes extrapolated), so nothing large is touched whatever the size.
//
// An explicit params.n_ctx whose estimate exceeds what a memory has free is
// refused: KAVIO_ERROR_OUT_OF_MEMORY, logged as "<who>: the model with a
// context of N tokens needs X bytes of <memory> memory, but Y bytes are free".
// A params.n_ctx of 0 is set to the largest size (a multiple of 256) that
// leaves a quarter of the free memory, at most 1 GiB, unused on every memory,
// logged at info as "<who>: context fitted to N tokens to fit free memory:
// ..."; it stays 0 when the model's own size fits, and it is refused as above
// when not even kSmallestFittedContext tokens fit.
//
// When llama.cpp's dry run fails (a model file or parameters it refuses),
// nothing is checked and KAVIO_OK is returned: the real load then reports the
// fault as it would have. Memory whose free amount is unknown is not checked.
int32_t fit_context_to_memory(const char* model_path, const llama_model_params& model_params,
                              llama_context_params& params, const char* who, bool weights_loaded);

}  // namespace kavio::llama_plugin
