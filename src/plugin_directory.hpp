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
#include "plugin_lease.hpp"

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
    // Live leases: open handles and creates in progress on this plugin.
    std::shared_ptr<LeaseCounter> leases = std::make_shared<LeaseCounter>(0);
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
    // Live leases of this plugin (0 = nothing runs or stays open on it).
    std::size_t in_use() const noexcept { return leases->load(std::memory_order_acquire); }
};

// A plugin that could not be replaced or unloaded: its id and its live
// leases (none = the operation went through).
struct PluginInUse {
    std::string id;
    std::size_t leases = 0;
    explicit operator bool() const noexcept { return leases != 0; }
};

class PluginDirectory {
public:
    static PluginDirectory& instance();

    // KAVIO_PLUGIN_PATH, or the runtime library's directory (then exported
    // as KAVIO_PLUGIN_PATH).
    static std::filesystem::path plugin_root();

    // Scans the plugin root one level deep and adds every plugin that loads.
    // Entries whose target cannot be resolved are skipped, and so is a plugin
    // file whose id names a plugin in use (the plugin in use stays); each skip
    // is logged. Throws when the root itself cannot be read.
    void discover();
    // Registers a linked-in plugin, replacing one with the same id, unless
    // that one is in use: then nothing changes and the result names it.
    PluginInUse adopt(kavio_PluginIdFn id_fn, kavio_PluginOpenFn open_fn);
    // Drops every plugin and every rejected name, unless a plugin is in use:
    // then nothing changes and the result names it.
    PluginInUse unload_all();
    // Drops every rejected name and every plugin not in use (after a failed
    // scan); plugins in use stay registered.
    void unload_unused();
    // All ids in byte order.
    std::vector<std::string> ids();

    // Runs use(package) under the directory lock; the package of the id is
    // opened if needed. Throws PluginNotFoundException, PluginLoadException,
    // or the open failure.
    template <typename Use>
    auto with_package(const std::string& id, Use&& use) {
        std::lock_guard<std::mutex> lock(mutex);
        return use(locked_slot(id).instance());
    }

    // As with_package, and on success puts a lease of the plugin into lease,
    // which keeps the plugin registered and loaded until it is returned
    // (model creation: the lease passes on to the new handle).
    template <typename Make>
    auto lease_package(const std::string& id, PluginLease& lease, Make&& make) {
        std::lock_guard<std::mutex> lock(mutex);
        PluginSlot& slot = locked_slot(id);
        auto made = make(slot.instance());
        lease = PluginLease(slot.leases);
        return made;
    }

private:
    PluginDirectory() = default;
    // The registered slot of an id; throws PluginNotFoundException or
    // PluginLoadException. mutex must be held.
    PluginSlot& locked_slot(const std::string& id);
    // The plugin registered under id when it is in use, else an empty result.
    // mutex must be held.
    PluginInUse locked_in_use(const std::string& id) const;
    // Stores a slot under its id, releasing an earlier slot of that id first
    // (package before library). mutex must be held.
    void replace_slot(PluginSlot slot);

    std::mutex mutex;
    std::map<std::string, PluginSlot> plugins;
    std::vector<std::string> rejected;
};

}  // namespace kavio
