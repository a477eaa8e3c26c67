// The plugin's exports and its package: one llama.cpp backend reference per
// open package, and the backends it creates.
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include <llama.h>
#include <log.h>
#include <mtmd-helper.h>

#include "embedding/embedding.hpp"
#include "generation/llm.hpp"
#include "generation/vlm.hpp"
#include "placement/rpc_servers.hpp"
#include "plugin.hpp"
#include "plugin_export.hpp"

namespace kavio::llama_plugin {
namespace {

std::mutex backend_mutex;
std::uint64_t backend_users = 0;

template <typename Backend, typename... Args>
Backend* make_backend(Args... args) noexcept {
    try {
        return new Backend(args...);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

LlamaCppPlugin::LlamaCppPlugin() {
    std::lock_guard<std::mutex> lock(backend_mutex);
    if (backend_users++ == 0) {
        llama_log_set(llama_log_bridge, nullptr);
        mtmd_helper_log_set(llama_log_bridge, nullptr);
        // llama.cpp's common library (the chat code) would write its own lines
        // to standard error from a thread it starts; the plugin reports what
        // matters itself.
        common_log_set_verbosity_thold(-1);
        llama_backend_init();
        register_rpc_servers_from_environment();
    }
    attention_setting_ = flash_attention_from_environment();
}

LlamaCppPlugin::~LlamaCppPlugin() {
    try {
        std::lock_guard<std::mutex> lock(backend_mutex);
        if (backend_users > 0 && --backend_users == 0) {
            llama_backend_free();
            mtmd_helper_log_set(nullptr, nullptr);
            llama_log_set(nullptr, nullptr);
        }
    } catch (...) {
    }
}

std::uint32_t LlamaCppPlugin::modalities() {
    return KAVIO_MODALITY_LLM | KAVIO_MODALITY_VLM | KAVIO_MODALITY_EMBEDDING;
}

LlmBackend* LlamaCppPlugin::create_llm() { return make_backend<LlamaCppLlm>(attention_setting_); }

VlmBackend* LlamaCppPlugin::create_vlm() { return make_backend<LlamaCppVlm>(attention_setting_); }

EmbeddingBackend* LlamaCppPlugin::create_embedding() { return make_backend<LlamaCppEmbedding>(); }

}  // namespace kavio::llama_plugin

extern "C" {

__attribute__((visibility("default"))) int32_t kavio_plugin_abi_version(void) {
    return KAVIO_PLUGIN_ABI_VERSION;
}

__attribute__((visibility("default"))) const char* kavio_plugin_id(void) {
    return kavio::build_config::kPluginIdLlamaCpp;
}

__attribute__((visibility("default"))) kavio_PluginTable* kavio_plugin_open(void) {
    return kavio::plugin_export::open_package<kavio::llama_plugin::LlamaCppPlugin>();
}

}  // extern "C"
