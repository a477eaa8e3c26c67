/*
 * Turns the text of an environment variable into a setting, and that setting plus a placement into
 * a llama.cpp flash attention type with a description for the log. Parsing and choosing share no
 * state: the caller carries the FlashAttention value from one to the other. An explicit on or off
 * is passed through without a look at the hardware, so devices are examined for the automatic
 * setting alone.
 */
#include "attention_choice.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "logging.hpp"
#include "placement.hpp"

namespace kavio::llama_plugin {
namespace {

// Lowers value but not word, so word must be given in lower case. "ON" matches "on"; "o" and
// "only" do not, because both strings must end together.
bool same_word(const char* value, const char* word) {
    for (; *value != '\0' && *word != '\0'; ++value, ++word) {
        // std::tolower is undefined for a negative char, hence the cast for bytes above 127.
        if (std::tolower(static_cast<unsigned char>(*value)) != *word) return false;
    }
    return *value == '\0' && *word == '\0';
}

bool gpu_device(ggml_backend_dev_t device) {
    const enum ggml_backend_dev_type type = ggml_backend_dev_type(device);
    return type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU;
}

bool cpu_only(const Placement& placement, int32_t n_gpu_layers) {
    if (n_gpu_layers == 0) return true;
    // Devices named by the placement decide alone; null entries are skipped, so a list of nulls
    // counts as CPU.
    if (!placement.devices.empty()) {
        for (ggml_backend_dev_t device : placement.devices) {
            if (device != nullptr && gpu_device(device)) return false;
        }
        return true;
    }
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        if (gpu_device(ggml_backend_dev_get(i))) return false;
    }
    return true;
}

}  // namespace

FlashAttention parse_flash_attention(const char* value) {
    if (value == nullptr || *value == '\0' || same_word(value, "auto")) return FlashAttention::automatic;
    if (same_word(value, "on")) return FlashAttention::on;
    if (same_word(value, "off")) return FlashAttention::off;
    const size_t length = std::strlen(value);
    KAVIO_WARN("llama_cpp: KAVIO_FLASH_ATTENTION='{}{}' is not on, off or auto; using auto",
               std::string(value, length < kMaxEchoedSetting ? length : kMaxEchoedSetting),
               length > kMaxEchoedSetting ? "..." : "");
    return FlashAttention::automatic;
}

FlashAttention flash_attention_from_environment() {
    return parse_flash_attention(std::getenv("KAVIO_FLASH_ATTENTION"));
}

AttentionChoice choose_attention(FlashAttention setting, const Placement& placement,
                                 int32_t n_gpu_layers) {
    switch (setting) {
        case FlashAttention::on:
            return {LLAMA_FLASH_ATTN_TYPE_ENABLED, "flash_attn=on (KAVIO_FLASH_ATTENTION=on)"};
        case FlashAttention::off:
            return {LLAMA_FLASH_ATTN_TYPE_DISABLED, "flash_attn=off (KAVIO_FLASH_ATTENTION=off)"};
        case FlashAttention::automatic:
            break;
    }
    if (cpu_only(placement, n_gpu_layers)) {
        return {LLAMA_FLASH_ATTN_TYPE_DISABLED, "flash_attn=off (CPU rule)"};
    }
    return {LLAMA_FLASH_ATTN_TYPE_AUTO, "flash_attn=auto (accelerator: llama.cpp decides)"};
}

}  // namespace kavio::llama_plugin
