// The runtime's registry of plugins, keyed by id: plugin files found on disk
// and plugins linked into the host. Packages open lazily on first use.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kavio/backend.hpp"
#include "kavio/plugin.h"

namespace kavio {

// Owns one handle of the dynamic loader.
class DynamicLibrary {
public:
    DynamicLibrary() noexcept = default;
    // dlopen(path, RTLD_NOW); throws std::runtime_error "dlopen failed: ...".
    explicit DynamicLibrary(const std::filesystem::path& path);
    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary();

    void close() noexcept;
    void* symbol(const char* name) const noexcept;

private:
    void* handle = nullptr;
};

// One registered plugin. Members are released in reverse order: the package
// (while the plugin code is still loaded), then the library.
struct PluginSlot {
    DynamicLibrary library;
    kavio_PluginOpenFn open = nullptr;
    std::string id;
    std::unique_ptr<BackendPackage> package;

    PluginSlot() = default;
    PluginSlot(PluginSlot&&) noexcept = default;
    // Member-wise assignment would close the library before the package is
    // gone; replace slots by erasing them instead.
    PluginSlot& operator=(PluginSlot&&) = delete;

    // Loads and checks one plugin file; throws std::runtime_error on failure.
    static PluginSlot from_library(const std::filesystem::path& path);
    // A plugin linked into the host; throws std::runtime_error on failure.
    static PluginSlot from_functions(kavio_PluginIdFn id_fn, kavio_PluginOpenFn open_fn);
    // The package, opened on first use; throws std::runtime_error on failure.
    BackendPackage& instance();
};

class PluginDirectory {
public:
    static PluginDirectory& instance();

    // KAVIO_PLUGIN_PATH, or the runtime library's directory (then exported
    // as KAVIO_PLUGIN_PATH).
    static std::filesystem::path plugin_root();

    // Scans the plugin root one level deep and adds every plugin that loads.
    void discover();
    // Registers a linked-in plugin, replacing one with the same id.
    void adopt(kavio_PluginIdFn id_fn, kavio_PluginOpenFn open_fn);
    // Drops every plugin and every rejected name.
    void unload_all();
    // All ids in byte order.
    std::vector<std::string> ids();

    // The package of an id, opened if needed. Throws PluginNotFoundException,
    // PluginLoadException, or the open failure.
    BackendPackage& find_package(const std::string& id);

    // Runs make(package) under the directory lock (model creation).
    template <typename Make>
    auto with_package(const std::string& id, Make&& make) {
        std::lock_guard<std::mutex> lock(mutex);
        return make(locked_package(id));
    }

private:
    PluginDirectory() = default;
    BackendPackage& locked_package(const std::string& id);

    std::mutex mutex;
    std::map<std::string, PluginSlot> plugins;
    std::vector<std::string> rejected;
};

}  // namespace kavio
