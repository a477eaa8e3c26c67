// Where a generation model is loaded: the device list handed to llama.cpp,
// the label reported for it, and the context settings of a create record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <llama.h>

#include "placement/attention_choice.hpp"

namespace kavio::llama_plugin {

struct Placement {
    // NULL-terminated device list for llama_model_params; empty = llama.cpp
    // uses all its devices. Must outlive the model loaded with it.
    std::vector<ggml_backend_dev_t> devices;
    std::string label = "CPU";
    bool named = false;  // a device was named in the request

    // Sets the device list of params to this placement's.
    void apply(llama_model_params& params) noexcept {
        params.devices = devices.empty() ? nullptr : devices.data();
    }
    // Moves to the first CPU device (label unchanged when there is none).
    void use_cpu();
};

// The placement for a request's device name and layer count: the named
// device; else with layers to offload, llama.cpp's choice labelled after the
// first GPU; else the first CPU device. KAVIO_ERROR_UNKNOWN_DEVICE when the
// name matches no device (nothing logged).
int32_t choose_placement(const char* device, int32_t n_gpu_layers, Placement& out);

// Context settings from a create record (any record with the LLM's context
// fields); offload false keeps KQV and operations on the CPU. The attention
// path is the caller's to set (choose_attention, which needs the threads).
template <typename CreateInput>
llama_context_params context_params_for(const CreateInput& input, bool offload) {
    llama_context_params params = llama_context_default_params();
    params.n_ctx = static_cast<uint32_t>(input.n_ctx > 0 ? input.n_ctx : 0);
    if (input.n_batch > 0) params.n_batch = static_cast<uint32_t>(input.n_batch);
    if (input.n_ubatch > 0) params.n_ubatch = static_cast<uint32_t>(input.n_ubatch);
    if (input.n_seq_max > 0) params.n_seq_max = static_cast<uint32_t>(input.n_seq_max);
    if (input.n_threads > 0) params.n_threads = input.n_threads;
    if (input.n_threads_batch > 0) params.n_threads_batch = input.n_threads_batch;
    params.no_perf = false;
    if (!offload) {
        params.offload_kqv = false;
        params.op_offload = false;
    }
    return params;
}

}  // namespace kavio::llama_plugin
