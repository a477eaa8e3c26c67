// Which attention path a context takes: the package's flash attention setting
// (KAVIO_FLASH_ATTENTION, read once when the package opens) and the rule that
// turns it into llama.cpp's flash_attn_type for one placement.
//
// Why a rule at all: llama.cpp's "auto" takes flash attention whenever the
// device supports it, the CPU included, and which path is faster on a CPU
// depends on the machine (its vector units, how ggml's matrix products use
// them) and on the head shape. ggml's own CPU flash kernel walked the cached
// positions one at a time for each query and head below its 64-query tile
// (measured here: a chat's next turn up to four times slower than the plain
// path; elsewhere decode at depth 2.4 times slower); the patched kernel
// (cmake/patches/ggml_cpu_flash_attn_small_batch.patch) serves those with
// vectorised tiles and accumulates in FP32 like the plain path. So on
// CPU-only placements "auto" times both paths for the model's head shape
// (attention_timing.hpp) once per process and takes flash attention wherever
// a chat turn is not slower with it.
#pragma once

#include <cstdint>
#include <string>

#include <llama.h>

#include "placement/attention_timing.hpp"

namespace kavio::llama_plugin {

struct Placement;

enum class FlashAttention { automatic, on, off };

// Longest part of an unrecognised KAVIO_FLASH_ATTENTION value echoed in the
// warning, so a huge variable cannot flood the log.
inline constexpr size_t kMaxEchoedSetting = 64;

// The setting from a variable's text: "on", "off" or "auto" in any case; NULL
// (unset) and "" are automatic; anything else is automatic after a warning naming the
// value (cut to kMaxEchoedSetting bytes).
FlashAttention parse_flash_attention(const char* value);

// parse_flash_attention of the environment variable KAVIO_FLASH_ATTENTION.
FlashAttention flash_attention_from_environment();

struct AttentionChoice {
    llama_flash_attn_type type = LLAMA_FLASH_ATTN_TYPE_AUTO;
    // For the create's log line: "flash_attn=off (CPU rule)" and the like.
    std::string description;
};

// The measured rule: flash attention when times say a turn takes no longer
// with it, else the plain path.
bool flash_is_not_slower(const AttentionTimes& times);

// on -> enabled; off -> disabled; automatic -> on CPU-only placements
// (n_gpu_layers == 0, or no GPU or integrated GPU among the placement's
// devices, all of llama.cpp's devices when it names none) the measured rule
// for the model's head shape and the context's threads (timed once per
// process for each pair; the plain path when the shape is unknown), else
// llama.cpp's auto. ACCEL devices (BLAS and the like) work beside the CPU
// backend, which still runs attention, so they count as CPU.
AttentionChoice choose_attention(FlashAttention setting, const Placement& placement, int32_t n_gpu_layers,
                                 const AttentionShape& shape, int n_threads);

}  // namespace kavio::llama_plugin
