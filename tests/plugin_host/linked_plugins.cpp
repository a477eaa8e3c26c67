/*
 * Builds each plugin package as one zeroed heap block that holds the table, the name and the
 * version. The table's context points back at that block, so the version and destroy slots need no
 * globals. The block lives until the destroy slot frees it.
 */
#include "linked_plugins.hpp"

#include <cstdlib>
#include <string>

namespace plugin_host::linked {
namespace {

struct Package {
    kavio_PluginTable table;
    const char* name;
    const char* version;
};

void report(const char* name, const char* event) {
    // Without a log hook the event is dropped.
    if (kavio_log == nullptr) return;
    const std::string line = std::string("[linked] ") + name + ": " + event;
    kavio_log(KAVIO_LOG_INFO, line.c_str());
}

kavio_PluginTable* open_package(const char* name, const char* version) {
    report(name, "open");
    // Zeroing leaves the slots that are not set below null.
    auto* package = static_cast<Package*>(std::calloc(1, sizeof(Package)));
    if (package == nullptr) return nullptr;
    package->name = name;
    package->version = version;
    package->table.struct_size = sizeof(kavio_PluginTable);
    package->table.context = package;
    package->table.version = [](void* context) { return static_cast<Package*>(context)->version; };
    package->table.destroy = [](void* context) {
        // Logged before the free, because the name is read from the block itself.
        report(static_cast<Package*>(context)->name, "destroy package");
        std::free(context);
    };
    return &package->table;
}

}  // namespace

const char* id_a() { return "a"; }
const char* id_b() { return "b"; }
const char* id_x() { return "x"; }
const char* id_empty() { return ""; }
const char* id_null() { return nullptr; }

kavio_PluginTable* open_first() { return open_package("first", "linked first"); }
kavio_PluginTable* open_second() { return open_package("second", "linked second"); }

}  // namespace plugin_host::linked
