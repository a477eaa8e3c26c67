// The llama.cpp context a text handle and its sequence handles share: the
// context, its compute thread, the model and the facts of the create, and the
// sequence ids the handles hold. It lives as long as the last handle on it,
// so that destroying the handle that created it leaves its sequences working.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <llama.h>

#include "compute/compute_thread.hpp"
#include "llama_handles.hpp"
#include "models/shared_models.hpp"
#include "templates/chat_template.hpp"

namespace kavio::llama_plugin {

// llama.cpp's most sequences per context (LLAMA_MAX_SEQ, not in llama.h).
inline constexpr int32_t kMaxSequences = 256;

struct LlmContext {
    ModelLease model;  // shared with the handles of the same file and settings
    ContextPtr context;
    ComputeThread compute;  // runs every computation of the context
    // Held around every use of the context's cache, outputs and state by a
    // handle on it, from the calling thread (a computation runs on compute
    // with the lock held by the thread that waits for it).
    std::mutex lock;
    const llama_vocab* vocab = nullptr;
    ChatTemplate chat_template;  // of the loaded model; rendered under lock
    std::string device_label = "CPU";
    // The attention path the context took and why ("flash_attn=off (...)").
    std::string attention_path;
    bool remote = false;       // may run on RPC servers (may_use_rpc)
    int32_t context_size = 0;  // cache cells of one sequence (n_ctx / n_seq_max)
    bool can_shift = false;
    // One entry per sequence of the context: whether a handle holds it (under lock).
    std::vector<bool> taken;

    LlmContext() = default;
    ~LlmContext();
    LlmContext(const LlmContext&) = delete;
    LlmContext& operator=(const LlmContext&) = delete;

    int32_t sequences() const noexcept { return static_cast<int32_t>(taken.size()); }
    // A free sequence id for a new handle, or none when all are held (under lock).
    std::optional<llama_seq_id> take_sequence();
    // Frees the cells of a handle's sequence and its id (under lock).
    void give_back(llama_seq_id seq) noexcept;
};

}  // namespace kavio::llama_plugin
