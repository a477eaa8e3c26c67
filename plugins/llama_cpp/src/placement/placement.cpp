/*
 * Turns a device name and layer count into a device list and label, leaving the list empty when
 * llama.cpp is to choose.
 */
#include "placement/placement.hpp"

#include "given.hpp"
#include "kavio/kavio.h"
#include "plugin.hpp"

namespace kavio::llama_plugin {

void Placement::use_cpu() {
    devices.clear();
    if (ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) {
        // The nullptr ends the list for llama.cpp, which receives no length.
        devices = {cpu, nullptr};
        label = device_label(cpu, "CPU");
    }
}

int32_t choose_placement(const char* device, int32_t n_gpu_layers, Placement& out) {
    // Resets a reused object, so no earlier list or label survives, even on an unknown device.
    out = Placement{};
    out.named = given(device);
    if (out.named) {
        ggml_backend_dev_t named = ggml_backend_dev_by_name(device);
        if (named == nullptr) return KAVIO_ERROR_UNKNOWN_DEVICE;
        out.devices = {named, nullptr};
        out.label = device_label(named, device);
    } else if (n_gpu_layers != 0) {
        if (ggml_backend_dev_t gpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU)) {
            out.label = device_label(gpu, "GPU");
        }
    } else {
        out.use_cpu();
    }
    return KAVIO_OK;
}

}  // namespace kavio::llama_plugin
