// Owning pointers for llama.cpp objects.
#pragma once

#include <memory>

#include <llama.h>

namespace kavio::llama_plugin {

struct ModelDeleter {
    void operator()(llama_model* model) const noexcept {
        if (model != nullptr) llama_model_free(model);
    }
};

struct ContextDeleter {
    void operator()(llama_context* context) const noexcept {
        if (context != nullptr) llama_free(context);
    }
};

struct SamplerDeleter {
    void operator()(llama_sampler* sampler) const noexcept {
        if (sampler != nullptr) llama_sampler_free(sampler);
    }
};

using ModelPtr = std::unique_ptr<llama_model, ModelDeleter>;
using ContextPtr = std::unique_ptr<llama_context, ContextDeleter>;
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerDeleter>;

// A batch of up to `capacity` tokens, each of one sequence, freed with its
// owner; complete() is false when llama_batch_init could not allocate it.
struct TokenBatch {
    llama_batch batch;
    explicit TokenBatch(int32_t capacity) : batch(llama_batch_init(capacity, 0, 1)), capacity(capacity) {}
    TokenBatch(const TokenBatch&) = delete;
    TokenBatch& operator=(const TokenBatch&) = delete;
    ~TokenBatch() { llama_batch_free(batch); }
    bool complete() const noexcept {
        if (batch.token == nullptr || batch.pos == nullptr || batch.n_seq_id == nullptr ||
            batch.seq_id == nullptr || batch.logits == nullptr) {
            return false;
        }
        for (int32_t i = 0; i < capacity; ++i) {
            if (batch.seq_id[i] == nullptr) return false;
        }
        return true;
    }
    const int32_t capacity;
};

}  // namespace kavio::llama_plugin
