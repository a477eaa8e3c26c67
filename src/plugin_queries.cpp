// Registering linked-in plugins and asking plugins for their ids, versions,
// model kinds and devices. Each runs in its call frame, so the lines logged
// under the plugin directory's lock reach the log hook after it is released.
#include <cstdlib>
#include <cstring>
#include <limits>

#include "arguments.hpp"
#include "bridge_support.hpp"
#include "plugin_directory.hpp"

using kavio::PluginDirectory;
namespace bridge = kavio::bridge;

extern "C" {

KAVIO_API int32_t kavio_register_plugin(const char* (*id_fn)(void),
                                        kavio_PluginTable* (*open_fn)(void)) {
    // Taken outside the lambda, where __func__ would name the lambda's call operator instead of
    // this entry point.
    const char* const entry = __func__;
    KAVIO_DEBUG("registering statically linked plugin");
    return bridge::shielded("runtime.register_plugin", KAVIO_ERROR_INVALID_PLUGIN, [&]() -> int {
        if (id_fn == nullptr || open_fn == nullptr) {
            kavio::set_last_error("runtime.register_plugin: identity/open function is NULL");
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        // True only when the plugin already registered under this id has live leases; adopt has
        // then changed nothing. The id and count are copies, so the message can be built without
        // the directory's lock.
        const kavio::PluginInUse busy = PluginDirectory::instance().adopt(id_fn, open_fn);
        if (busy) {
            // Replacing it would unload code that its handles still call.
            const std::string why = fmt::format(
                "runtime.register_plugin: plugin '{}' is in use by {} model handle(s), open or "
                "being created; not replaced",
                busy.id, busy.leases);
            KAVIO_LOG_AS(entry, KAVIO_LOG_ERROR, "{}", why);
            kavio::set_last_error(why);
            return KAVIO_ERROR_BUSY;
        }
        return KAVIO_OK;
    });
}

// The list is one malloc block: the pointer table, then the id texts. With 8-byte pointers, ids
// "ab" and "cde" take 2*8 + 3 + 4 = 23 bytes, with texts at offsets 16 and 19. plugin_ids is the
// start of the block, so the texts are not separate allocations.
KAVIO_API int32_t kavio_get_plugin_list(kavio_PluginList* out) {
    KAVIO_TRACE("listing plugins");
    return bridge::shielded("runtime.plugin_list", KAVIO_ERROR_UNKNOWN, [&]() -> int {
        if (out == nullptr) return kavio::refuse("out is NULL");
        out->plugin_ids = nullptr;
        out->plugin_count = 0;
        // A copy, so plugins registered or dropped from here on do not disturb the sizes computed
        // below.
        const std::vector<std::string> ids = PluginDirectory::instance().ids();
        // No plugins is a success with a null array and count 0; nothing is allocated.
        if (ids.empty()) return KAVIO_OK;
        if (ids.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
            return KAVIO_ERROR_OUT_OF_MEMORY;
        }
        std::size_t total = ids.size() * sizeof(char*);
        for (const std::string& id : ids) {
            const std::size_t add = id.size() + 1;
            // Compares against the room left rather than adding first, since an unsigned sum would
            // wrap to a small size and the copies would overrun the block.
            if (total > std::numeric_limits<std::size_t>::max() - add) {
                return KAVIO_ERROR_OUT_OF_MEMORY;
            }
            total += add;
        }
        void* block = std::malloc(total);
        if (block == nullptr) return KAVIO_ERROR_OUT_OF_MEMORY;
        char** pointers = static_cast<char**>(block);
        char* text = reinterpret_cast<char*>(pointers + ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            pointers[i] = text;
            // The extra byte copies the terminating null, matching the +1 counted in total.
            std::memcpy(text, ids[i].c_str(), ids[i].size() + 1);
            text += ids[i].size() + 1;
        }
        out->plugin_ids = pointers;
        out->plugin_count = static_cast<int32_t>(ids.size());
        return KAVIO_OK;
    });
}

// The status from shielded is not passed on: a caller sees a failure only as the null that version
// starts with.
KAVIO_API const char* kavio_get_plugin_version(const char* plugin_id) {
    const char* const entry = __func__;
    const char* version = nullptr;
    bridge::shielded("runtime.plugin_version", KAVIO_ERROR_UNKNOWN, [&]() -> int {
        // Must precede with_package, whose std::string parameter cannot be built from a null
        // pointer.
        if (plugin_id == nullptr) {
            KAVIO_LOG_AS(entry, KAVIO_LOG_ERROR, "plugin_id is null");
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        try {
            // Opens the package if this is its first use, and runs the lambda under the
            // directory's lock. That mutex is not recursive, so the lambda must not call back into
            // PluginDirectory.
            version = PluginDirectory::instance().with_package(
                plugin_id, [](kavio::BackendPackage& package) { return package.version(); });
            return KAVIO_OK;
        } catch (const std::exception& e) {
            KAVIO_LOG_AS(entry, KAVIO_LOG_ERROR, "cannot read version of '{}': {}", plugin_id,
                         e.what());
            return KAVIO_ERROR_UNKNOWN;
        }
    });
    return version;
}

// Unlike the version query, an unknown id or a failed open is not caught here; the exception
// travels to shielded, with *out still 0.
KAVIO_API int32_t kavio_get_plugin_modalities(const char* plugin_id, uint32_t* out) {
    return bridge::shielded("runtime.plugin_modalities", KAVIO_ERROR_UNKNOWN, [&]() -> int {
        if (out == nullptr) return kavio::refuse("out is NULL");
        *out = 0;
        if (plugin_id == nullptr) {
            kavio::set_last_error("runtime.plugin_modalities: plugin_id is NULL");
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        *out = PluginDirectory::instance().with_package(
            plugin_id, [](kavio::BackendPackage& package) { return package.modalities(); });
        return KAVIO_OK;
    });
}

KAVIO_API int32_t kavio_get_device_list(const kavio_GetDeviceListInput* in,
                                        kavio_GetDeviceListOutput* out) {
    KAVIO_TRACE("listing devices");
    return bridge::shielded("runtime.device_list", KAVIO_ERROR_UNKNOWN, [&]() -> int {
        if (out == nullptr) return kavio::refuse("out is NULL");
        // All three fields are preset before the input is checked, so a refusal leaves an empty
        // list.
        out->device_names = nullptr;
        out->device_descriptions = nullptr;
        out->device_count = 0;
        if (in == nullptr) return kavio::refuse("in is NULL");
        if (in->plugin_id == nullptr) return kavio::refuse("plugin_id is NULL");
        // The backend's own status becomes the result of the call.
        return PluginDirectory::instance().with_package(
            in->plugin_id,
            [&](kavio::BackendPackage& package) { return package.get_device_list(in, out); });
    });
}

}  // extern "C"
