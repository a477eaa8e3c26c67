// The llama.cpp package: the factory of the plugin's backends, and the
// process-wide llama.cpp backend reference it holds.
#pragma once

#include <cstdint>
#include <string>

#include <ggml-backend.h>

#include "kavio/backend.hpp"
#include "placement/attention_choice.hpp"

namespace kavio::build_config {
inline constexpr const char* kPluginIdLlamaCpp = "llama_cpp";
}

namespace kavio::llama_plugin {

class LlamaCppPlugin final : public BackendPackage {
public:
    // Takes a reference on the llama.cpp backend (started by the first one,
    // which also registers the RPC servers of KAVIO_RPC_SERVERS) and reads
    // the flash attention setting (KAVIO_FLASH_ATTENTION) its generation
    // backends keep.
    LlamaCppPlugin();
    // Gives the reference back (the last one stops the backend).
    ~LlamaCppPlugin() override;
    LlamaCppPlugin(const LlamaCppPlugin&) = delete;
    LlamaCppPlugin& operator=(const LlamaCppPlugin&) = delete;

    const char* version() override { return "llama.cpp-public-api/1"; }
    std::uint32_t modalities() override;
    int get_device_list(const kavio_GetDeviceListInput* in, kavio_GetDeviceListOutput* out) override;
    LlmBackend* create_llm() override;
    VlmBackend* create_vlm() override;
    EmbeddingBackend* create_embedding() override;

private:
    FlashAttention attention_setting_ = FlashAttention::automatic;
};

// Human-readable name of a device for logs and statistics.
std::string device_label(ggml_backend_dev_t device, const char* name);

// Receives llama.cpp's and libmtmd's log lines and forwards them to kavio_log.
void llama_log_bridge(enum ggml_log_level level, const char* text, void* user_data);

}  // namespace kavio::llama_plugin
