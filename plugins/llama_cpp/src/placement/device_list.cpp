/*
 * Lists ggml's registered devices for the plugin's callers and builds the label shown for one
 * device. The listing filters devices first, then fills two parallel arrays, so index i in both
 * refers to the same device. Only the arrays are allocated here; the strings in them are the
 * pointers ggml returned.
 */
#include <cstdlib>
#include <limits>
#include <vector>

#include "plugin.hpp"

namespace kavio::llama_plugin {
namespace {

bool has_text(const char* text) noexcept { return text != nullptr && text[0] != '\0'; }

}  // namespace

int LlamaCppPlugin::get_device_list(const kavio_GetDeviceListInput* in,
                                    kavio_GetDeviceListOutput* out) {
    if (in == nullptr || out == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    // Cleared before any later return, so a failure or an empty listing leaves null arrays and a
    // count of 0.
    out->device_names = nullptr;
    out->device_descriptions = nullptr;
    out->device_count = 0;

    const size_t count = ggml_backend_dev_count();
    std::vector<ggml_backend_dev_t> kept;
    for (size_t i = 0; i < count; ++i) {
        ggml_backend_dev_t device = ggml_backend_dev_get(i);
        if (device == nullptr) continue;
        if (!has_text(ggml_backend_dev_name(device)) &&
            !has_text(ggml_backend_dev_description(device))) {
            continue;
        }
        kept.push_back(device);
    }
    if (kept.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return KAVIO_ERROR_UNKNOWN;
    }
    // Returning before the allocation matters: calloc of zero elements may give null, which would
    // read as out of memory.
    if (kept.empty()) return KAVIO_OK;

    auto* names = static_cast<const char**>(std::calloc(kept.size(), sizeof(const char*)));
    auto* descriptions = static_cast<const char**>(std::calloc(kept.size(), sizeof(const char*)));
    if (names == nullptr || descriptions == nullptr) {
        // One of the two may have succeeded; free ignores the null one.
        std::free(names);
        std::free(descriptions);
        return KAVIO_ERROR_OUT_OF_MEMORY;
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        const char* name = ggml_backend_dev_name(kept[i]);
        names[i] = name != nullptr ? name : "";
        const char* description = ggml_backend_dev_description(kept[i]);
        descriptions[i] = has_text(description) ? description : names[i];
    }
    out->device_names = names;
    out->device_descriptions = descriptions;
    out->device_count = static_cast<int32_t>(kept.size());
    return KAVIO_OK;
}

// A description "My GPU" from registry "Vulkan" gives "My GPU (Vulkan)". Without a description the
// passed name stands in, then "device"; a null device gets the name or "CPU", with no suffix.
std::string device_label(ggml_backend_dev_t device, const char* name) {
    if (device == nullptr) return has_text(name) ? name : "CPU";
    const char* description = ggml_backend_dev_description(device);
    std::string label = has_text(description) ? description : (has_text(name) ? name : "device");
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
    const char* reg_name = reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
    if (has_text(reg_name)) {
        label += " (";
        label += reg_name;
        label += ")";
    }
    return label;
}

}  // namespace kavio::llama_plugin
