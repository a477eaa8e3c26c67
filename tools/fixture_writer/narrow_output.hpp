// The narrow-output embedding fixture (narrow_out.gguf, written by
// narrow_output_writer.cpp): an LFM2 model (a short-convolution layer, then an
// attention layer) whose sentence-embedding projection (dense_2) maps the
// hidden state of kNarrowHiddenWidth values to vectors of kNarrowOutputWidth
// values, declared as lfm2.embedding_length_out. LFM2 is an architecture whose
// graph produces vectors of that width; llama.cpp sizes and fills every
// model's output vectors with it. No pooling in its metadata, so that the
// token vectors come out projected too.
#pragma once

#include <cstdint>

namespace kavio::fixtures {

inline constexpr std::int64_t kNarrowHiddenWidth = 32;
inline constexpr std::int64_t kNarrowOutputWidth = 8;
// Token ids: 0 <unk>, 1 <s>, 2 </s>, then kNarrowWords word tokens, then
// the newline byte.
inline constexpr std::int32_t kNarrowFirstWordId = 3;
inline constexpr std::int32_t kNarrowWords = 26;
inline constexpr std::int32_t kNarrowTrainedContext = 64;

}  // namespace kavio::fixtures
