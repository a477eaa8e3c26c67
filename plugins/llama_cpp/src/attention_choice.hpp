// Which attention path a context takes: the package's flash attention setting
// (KAVIO_FLASH_ATTENTION, read once when the package opens) and the rule that
// turns it into llama.cpp's flash_attn_type for one placement.
//
// Why a rule at all: llama.cpp's "auto" takes flash attention whenever the
// device supports it, the CPU included. Its CPU kernel walks the cached
// positions one at a time for a single query (a dot product, an expf and an
// FP16 multiply-add per position and query head), so decoding after a long
// prompt runs several times slower than the batched matrix products of the
// plain path. On the CPU, "auto" therefore means the plain path.
#pragma once

#include <cstdint>
#include <string>

#include <llama.h>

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

// on -> enabled; off -> disabled; automatic -> disabled when the placement
// runs on the CPU only (n_gpu_layers == 0, or no GPU or integrated GPU among
// the placement's devices, all of llama.cpp's devices when it names none),
// else llama.cpp's auto. ACCEL devices (BLAS and the like) work beside the
// CPU backend, which still runs attention, so they count as CPU.
AttentionChoice choose_attention(FlashAttention setting, const Placement& placement,
                                 int32_t n_gpu_layers);

}  // namespace kavio::llama_plugin
