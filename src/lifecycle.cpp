// kavio_init and kavio_deinit: plugin discovery and unloading.
#include <mutex>
#include <string>

#include "bridge_support.hpp"
#include "handle_registry.hpp"
#include "plugin_directory.hpp"

namespace kavio {
namespace {

struct Lifecycle {
    std::mutex mutex;
    bool initialized = false;
};

Lifecycle& lifecycle() {
    static Lifecycle state;
    return state;
}

}  // namespace
}  // namespace kavio

extern "C" {

KAVIO_API int32_t kavio_init(void) {
    kavio::Lifecycle& state = kavio::lifecycle();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.initialized) return KAVIO_ERROR_ALREADY_INITIALIZED;
    KAVIO_DEBUG("starting kavio runtime");
    return kavio::bridge::shielded("runtime.init", KAVIO_ERROR_UNKNOWN, [&]() -> int {
        kavio::PluginDirectory& directory = kavio::PluginDirectory::instance();
        try {
            directory.discover();
        } catch (...) {
            directory.unload_unused();  // plugins with open handles stay
            throw;
        }
        state.initialized = true;
        return KAVIO_OK;
    });
}

KAVIO_API int32_t kavio_deinit(void) {
    kavio::Lifecycle& state = kavio::lifecycle();
    std::lock_guard<std::mutex> lock(state.mutex);
    KAVIO_DEBUG("stopping kavio runtime");
    if (!state.initialized) return KAVIO_ERROR_NOT_INITIALIZED;
    const std::size_t open_handles = kavio::active_handle_count();
    if (open_handles != 0) {
        KAVIO_ERROR("cannot deinit while {} model handle(s) remain open", open_handles);
        return KAVIO_ERROR_BUSY;
    }
    return kavio::bridge::shielded("runtime.deinit", KAVIO_ERROR_UNKNOWN, [&]() -> int {
        // A create still running holds its plugin: unloading would pull the
        // code from under it.
        const kavio::PluginInUse busy = kavio::PluginDirectory::instance().unload_all();
        if (busy) {
            const std::string why = fmt::format(
                "cannot deinit while plugin '{}' is in use by {} model handle(s), open or being "
                "created",
                busy.id, busy.leases);
            KAVIO_ERROR("{}", why);
            kavio::set_last_error("runtime.deinit: " + why);
            return KAVIO_ERROR_BUSY;
        }
        state.initialized = false;
        return KAVIO_OK;
    });
}

}  // extern "C"
