// The context handles share (shared_context.hpp): its sequence ids, and the
// pieces of a computation every handle on it uses the same way.
#include "generation/shared_context.hpp"

#include <algorithm>

#include "kavio/kavio.h"
#include "kavio/logging.hpp"

namespace kavio::llama_plugin {

int32_t check_sequence_count(int32_t n_seq_max, const char* who) {
    if (n_seq_max <= kMaxSequences) return KAVIO_OK;
    KAVIO_ERROR("{}: n_seq_max {} is above llama.cpp's limit of {} sequences per context", who, n_seq_max,
                kMaxSequences);
    return KAVIO_ERROR_INVALID_ARGUMENT;
}

SharedContext::~SharedContext() {
    projector.reset();
    context.reset();  // before the model it was made on
    model.reset();
}

void SharedContext::open_sequences() {
    // llama.cpp splits the cache between n_seq_max sequences, and each
    // handle on the context uses one.
    context_size = static_cast<int32_t>(llama_n_ctx_seq(context.get()));
    taken.assign(std::max<uint32_t>(1, llama_n_seq_max(context.get())), false);
    taken[0] = true;
    batcher.attach(context.get(), lock, compute);
}

std::optional<llama_seq_id> SharedContext::take_sequence(const char* who) {
    // Logged after the lock is released: the host's log hook may call into
    // a handle of this context.
    std::optional<llama_seq_id> free;
    {
        const std::lock_guard<std::mutex> held(lock);
        const auto found = std::find(taken.begin(), taken.end(), false);
        if (found != taken.end()) {
            *found = true;
            free = static_cast<llama_seq_id>(found - taken.begin());
        }
    }
    if (free) {
        KAVIO_DEBUG("{}: opened sequence {} of {} on the context", who, *free, sequences());
        return free;
    }
    KAVIO_ERROR("{}: all {} sequences of the context are in use (n_seq_max {}); destroy one, "
                "or create the context with a larger n_seq_max (at most {})",
                who, sequences(), sequences(), kMaxSequences);
    return std::nullopt;
}

void SharedContext::give_back(llama_seq_id seq) noexcept {
    if (seq < 0 || static_cast<size_t>(seq) >= taken.size()) return;
    if (context) llama_memory_seq_rm(memory(), seq, -1, -1);
    taken[static_cast<size_t>(seq)] = false;
}

bool SharedContext::copy_logits(int32_t i, std::vector<float>& out) const {
    return copy_logits_row(context.get(), i, llama_vocab_n_tokens(vocab), out);
}

int64_t SharedContext::state_bytes(llama_seq_id seq) const {
    return static_cast<int64_t>(sequences() == 1 ? llama_state_get_size(context.get())
                                                 : llama_state_seq_get_size(context.get(), seq));
}

}  // namespace kavio::llama_plugin
