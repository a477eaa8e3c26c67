// Times llama.cpp's two attention paths on the CPU for one model's head shape:
// the attention of one layer over a chat turn (a short prompt chunk, then
// single-token steps, on a cache of a conversation's depth), built as the
// graphs llama.cpp builds (flash_attn_ext on an F16 cache; or K*Q, softmax and
// V*KQ on a transposed V cache) and run on ggml's CPU backend with the
// context's thread count. The rest of a model's graph is the same on both
// paths, so this is what the choice between them changes.
#pragma once

#include <cstdint>
#include <optional>

namespace kavio::llama_plugin {

// The attention heads of a model's first attention layer; zero = unknown.
struct AttentionShape {
    uint32_t head_k = 0;     // key width per head
    uint32_t head_v = 0;     // value width per head
    uint32_t n_head = 0;     // query heads
    uint32_t n_head_kv = 0;  // key/value heads

    bool operator<(const AttentionShape& o) const;
};

// Largest head width and head count timed; a shape outside them (or with
// query heads that are not a multiple of the key/value heads) is not timed,
// and its handle takes the plain path. The timing grows with width times
// heads: real models have at most 128 query heads and keys of at most 576
// values, so the bounds keep a create's timing under a second while a file
// that declares far more heads cannot make it take minutes.
inline constexpr uint32_t kMaxTimedHeadWidth = 1024;
inline constexpr uint32_t kMaxTimedHeads = 256;

// The turn that is timed: a prompt chunk of kTurnPromptTokens on a cache of
// kTurnDepth positions, then kTurnSteps single-token steps there. A chat's
// next turn evaluates a few dozen new tokens after its history and then
// decodes; 1,024 cached positions are the middle of a 2,048-token chat.
inline constexpr int kTurnPromptTokens = 16;
inline constexpr int kTurnSteps = 64;
inline constexpr int kTurnDepth = 1024;

// Microseconds one layer's attention takes over the turn on each path.
struct AttentionTimes {
    double plain_us = 0;
    double flash_us = 0;
};

// Times both paths (a few alternating runs each, the fastest kept); nullopt
// when the shape is unknown or out of bounds, or the CPU backend cannot run
// the graphs.
std::optional<AttentionTimes> time_attention_turn(const AttentionShape& shape, int n_threads);

}  // namespace kavio::llama_plugin
