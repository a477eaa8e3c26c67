// The llama.cpp context a handle and the sequence handles opened on it share
// (text and multimodal alike): the context, its compute thread, the model
// (and a VLM's projector) with the facts of the create, and the sequence ids
// the handles hold. It lives as long as the last handle on it, so that
// destroying the handle that created it leaves its sequences working.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <llama.h>

#include "compute/compute_thread.hpp"
#include "compute/step_batcher.hpp"
#include "generation/call_control.hpp"
#include "kavio/kavio.h"
#include "llama_handles.hpp"
#include "models/shared_models.hpp"
#include "templates/chat_template.hpp"

namespace kavio::llama_plugin {

// llama.cpp's most sequences per context (LLAMA_MAX_SEQ, not in llama.h).
inline constexpr int32_t kMaxSequences = 256;

// KAVIO_OK, or INVALID_ARGUMENT with a line naming the limit when a create
// asks for more sequences than a context can hold.
int32_t check_sequence_count(int32_t n_seq_max, const char* who);

struct SharedContext {
    ModelLease model;  // shared with the handles of the same file and settings
    ContextPtr context;
    ProjectorLease projector;  // VLM contexts: shared likewise; none for text
    ComputeThread compute;     // runs every computation of the context
    // Held around every use of the context's cache, outputs and state by a
    // handle on it, from the calling thread (a computation runs on compute
    // with the lock held by the thread that waits for it, a step of batcher
    // by the thread that leads it).
    std::mutex lock;
    // Decodes the handles' tokens together (a context of several sequences).
    StepBatcher batcher;
    const llama_vocab* vocab = nullptr;
    ChatTemplate chat_template;  // of the loaded model; rendered under lock
    std::string device_label = "CPU";
    // The attention path the context took and why ("flash_attn=off (...)").
    std::string attention_path;
    bool remote = false;       // may run on RPC servers (may_use_rpc)
    int32_t context_size = 0;  // cache cells of one sequence (n_ctx / n_seq_max)
    bool can_shift = false;    // text contexts: a full sequence may shift
    // One entry per sequence of the context: whether a handle holds it (under lock).
    std::vector<bool> taken;

    SharedContext() = default;
    ~SharedContext();
    SharedContext(const SharedContext&) = delete;
    SharedContext& operator=(const SharedContext&) = delete;

    // Sets context_size and the sequence places from the context, the first
    // place held by the handle that made it, and readies batcher.
    void open_sequences();
    int32_t sequences() const noexcept { return static_cast<int32_t>(taken.size()); }
    // A free sequence id for a new handle; none, with a line naming
    // n_seq_max, when every one is held. Takes the lock.
    std::optional<llama_seq_id> take_sequence(const char* who);
    // Frees the cells of a handle's sequence and its id (under lock).
    void give_back(llama_seq_id seq) noexcept;

    llama_memory_t memory() const noexcept { return llama_get_memory(context.get()); }
    // Runs job on the compute thread with gate as llama.cpp's abort callback,
    // so that a cancel of the calling handle stops its own computation
    // (under lock).
    template <typename Job>
    auto compute_for(CancelGate& gate, Job&& job) -> std::invoke_result_t<Job&> {
        return compute.run([&]() -> std::invoke_result_t<Job&> {
            // Checked by llama.cpp between the graph's operations: a cancel
            // stops a decode inside the micro-batch it is in.
            llama_set_abort_callback(context.get(), &CancelGate::abort_callback, &gate);
            return job();
        });
    }
    // Copies the logits of output i (-1: the last) out of the context, which
    // the other sequences' computations overwrite; false, out empty, when
    // there are none (under lock).
    bool copy_logits(int32_t i, std::vector<float>& out) const;
    // The size of what a state save of seq writes: the whole context's
    // state when it has one sequence, else seq's (under lock).
    int64_t state_bytes(llama_seq_id seq) const;
};

// A backend's create_sequence: make(seq) builds the new handle on sequence
// seq of context (a free one, taken here; make may throw only before the
// handle holds it, which then goes back) and *out gets it; KAVIO_ERROR_BUSY,
// logged by take_sequence, when every sequence is held.
template <typename Backend, typename Make>
int32_t open_sequence_handle(SharedContext& context, const char* who, Backend** out, Make&& make) {
    if (out == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    *out = nullptr;
    const std::optional<llama_seq_id> free = context.take_sequence(who);
    if (!free) return KAVIO_ERROR_BUSY;
    try {
        *out = make(*free).release();
    } catch (...) {
        std::lock_guard<std::mutex> held(context.lock);
        context.give_back(*free);
        throw;
    }
    return KAVIO_OK;
}

}  // namespace kavio::llama_plugin
