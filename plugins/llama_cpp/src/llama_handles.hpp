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

}  // namespace kavio::llama_plugin
