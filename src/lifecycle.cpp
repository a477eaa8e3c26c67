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

// Both run their work in their call frame, so the lines logged under the
// lifecycle lock and the plugin directory's lock reach the log hook after
// both are released.

KAVIO_API int32_t kavio_init(void) {
    const char* const entry = __func__;
    return kavio::bridge::shielded("runtime.init", KAVIO_ERROR_UNKNOWN, [&]() -> int {
        kavio::Lifecycle& state = kavio::lifecycle();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.initialized) {
            kavio::set_last_error("runtime.init: the runtime is already initialized");
            return KAVIO_ERROR_ALREADY_INITIALIZED;
        }
        KAVIO_LOG_AS(entry, KAVIO_LOG_DEBUG, "starting kavio runtime");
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
    const char* const entry = __func__;
    return kavio::bridge::shielded("runtime.deinit", KAVIO_ERROR_UNKNOWN, [&]() -> int {
        kavio::Lifecycle& state = kavio::lifecycle();
        std::lock_guard<std::mutex> lock(state.mutex);
        KAVIO_LOG_AS(entry, KAVIO_LOG_DEBUG, "stopping kavio runtime");
        if (!state.initialized) {
            kavio::set_last_error("runtime.deinit: the runtime is not initialized");
            return KAVIO_ERROR_NOT_INITIALIZED;
        }
        // Handles closed while a call still runs inside them count as open:
        // their plugin code runs until that call returns. deinit does not
        // wait for them, as it may be called from such a call's callback.
        const std::size_t open_handles = kavio::active_handle_count();
        if (open_handles != 0) {
            const std::size_t closing = kavio::closing_handle_count();
            if (closing == 0) {
                KAVIO_LOG_AS(entry, KAVIO_LOG_ERROR,
                             "cannot deinit while {} model handle(s) remain open", open_handles);
            } else {
                KAVIO_LOG_AS(entry, KAVIO_LOG_ERROR,
                             "cannot deinit while {} model handle(s) remain open ({} of them "
                             "destroyed while a call on them still runs)",
                             open_handles, closing);
            }
            return KAVIO_ERROR_BUSY;
        }
        // A create still running holds its plugin: unloading would pull the
        // code from under it.
        const kavio::PluginInUse busy = kavio::PluginDirectory::instance().unload_all();
        if (busy) {
            const std::string why = fmt::format(
                "cannot deinit while plugin '{}' is in use by {} model handle(s), open or being "
                "created",
                busy.id, busy.leases);
            KAVIO_LOG_AS(entry, KAVIO_LOG_ERROR, "{}", why);
            kavio::set_last_error("runtime.deinit: " + why);
            return KAVIO_ERROR_BUSY;
        }
        state.initialized = false;
        return KAVIO_OK;
    });
}

}  // extern "C"
