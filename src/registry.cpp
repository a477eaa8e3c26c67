/*
 * Finds, loads and keeps the plugins of the process. A scan turns each entry of the root into at
 * most one candidate file, loads it into a PluginSlot that checks ABI and id, and files the slot
 * in a map under the id the plugin reports; statically linked plugins join the same map through
 * adopt(). A slot's backend package is built only when instance() is first called. The map and the
 * list of rejected names change under one mutex, and a plugin with leases is neither replaced nor
 * unloaded.
 */
#include <dlfcn.h>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "errors.hpp"
#include "kavio/logging.hpp"
#include "plugin_directory.hpp"
#include "process_info.hpp"
#include "table_bridge.hpp"

namespace kavio {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPluginPathVariable = "KAVIO_PLUGIN_PATH";
constexpr const char* kSubdirectoryPluginName = "libkavio_plugin.so";
constexpr const char* kFilePluginPrefix = "libkavio_plugin_";

// Logs an entry of the root that is skipped because its target cannot be
// resolved (a dangling link, a link loop, a path through a file, no access).
void skip_unresolved(const fs::path& path, const std::error_code& ec) {
    KAVIO_WARN("plugin root entry {} skipped: cannot resolve it ({})", path.string(), ec.message());
}

// The plugin file an entry of the root stands for, or an empty path.
fs::path candidate_of(const fs::directory_entry& entry) {
    std::error_code ec;
    // The error_code overload keeps one bad entry from throwing and ending the whole scan.
    const fs::file_status status = entry.status(ec);  // follows links
    if (ec) {
        skip_unresolved(entry.path(), ec);
        return {};
    }
    if (fs::is_directory(status)) {
        fs::path inner = entry.path() / kSubdirectoryPluginName;
        const bool regular = fs::is_regular_file(inner, ec);  // follows links
        // A subdirectory without the plugin file is an ordinary case and is passed over silently;
        // other errors are logged.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            skip_unresolved(inner, ec);
            return {};
        }
        return regular ? inner : fs::path{};
    }
    if (fs::is_regular_file(status)) {
        const std::string name = entry.path().filename().string();
        // rfind() with position 0 is a starts-with test. "libkavio_plugin_abc.so" passes;
        // "libkavio_plugin.so" lacks the final underscore, and "libkavio_plugin_abc.so.1" has the
        // extension ".1", so both are ignored here.
        if (name.rfind(kFilePluginPrefix, 0) == 0 && entry.path().extension() == ".so") {
            return entry.path();
        }
    }
    return {};
}

}  // namespace

// DynamicLibrary ---------------------------------------------------------------

DynamicLibrary::DynamicLibrary(const fs::path& path) {
    // RTLD_NOW resolves the undefined functions at load time, so a plugin with a missing
    // dependency fails here and not in the middle of a later call.
    handle = dlopen(path.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        // dlerror() may return null, and adding a null pointer to a std::string is undefined.
        const char* why = dlerror();
        throw std::runtime_error(std::string("dlopen failed: ") + (why != nullptr ? why : ""));
    }
}

// The source gives up its handle, so only one object calls dlclose() for it.
DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle(other.handle) {
    other.handle = nullptr;
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    // On self-assignment close() would null the very handle that is read next.
    if (this != &other) {
        close();
        handle = other.handle;
        other.handle = nullptr;
    }
    return *this;
}

DynamicLibrary::~DynamicLibrary() { close(); }

// Nulling the handle makes a repeated call harmless; the destructor and move assignment both rely
// on this.
void DynamicLibrary::close() noexcept {
    if (handle != nullptr) {
        dlclose(handle);
        handle = nullptr;
    }
}

// Null stands for an empty library as well as a missing symbol, so callers need one test.
void* DynamicLibrary::symbol(const char* name) const noexcept {
    return handle != nullptr ? dlsym(handle, name) : nullptr;
}

// PluginSlot ---------------------------------------------------------------------

PluginSlot PluginSlot::from_library(const fs::path& path) {
    KAVIO_TRACE("loading plugin candidate {}", path.string());
    // From here on a throw destroys the slot, whose library member closes the file again.
    PluginSlot slot;
    slot.library = DynamicLibrary(path);

    // The ABI number is compared before the other exported functions are called, because their
    // signatures are only agreed on when both sides have the same version. Equality is required; a
    // newer plugin is refused like an older one.
    auto abi = reinterpret_cast<kavio_PluginAbiVersionFn>(
        slot.library.symbol("kavio_plugin_abi_version"));
    if (abi == nullptr) throw std::runtime_error("plugin lacks kavio_plugin_abi_version()");
    const int32_t version = abi();
    if (version != KAVIO_PLUGIN_ABI_VERSION) {
        throw std::runtime_error("plugin ABI " + std::to_string(version) +
                                 " does not match runtime ABI " +
                                 std::to_string(KAVIO_PLUGIN_ABI_VERSION));
    }

    auto id_fn = reinterpret_cast<kavio_PluginIdFn>(slot.library.symbol("kavio_plugin_id"));
    if (id_fn == nullptr) throw std::runtime_error("plugin lacks kavio_plugin_id()");
    const char* id = id_fn();
    // The id becomes the key in the directory's map, so a plugin without one cannot be registered.
    if (id == nullptr || id[0] == '\0') {
        throw std::runtime_error("kavio_plugin_id() returned an empty id");
    }
    slot.id = id;

    slot.open = reinterpret_cast<kavio_PluginOpenFn>(slot.library.symbol("kavio_plugin_open"));
    if (slot.open == nullptr) throw std::runtime_error("plugin lacks kavio_plugin_open()");
    KAVIO_TRACE("plugin '{}' passed load checks", slot.id);
    return slot;
}

// The functions are already linked into the process, so the slot's library stays empty and nothing
// is closed when the slot goes.
PluginSlot PluginSlot::from_functions(kavio_PluginIdFn id_fn, kavio_PluginOpenFn open_fn) {
    if (id_fn == nullptr || open_fn == nullptr) {
        throw std::runtime_error("null plugin registration functions");
    }
    const char* id = id_fn();
    if (id == nullptr || id[0] == '\0') {
        throw std::runtime_error("kavio_plugin_id() returned an empty id");
    }
    PluginSlot slot;
    slot.id = id;
    slot.open = open_fn;
    return slot;
}

// Opens the plugin on first use and returns the cached package afterwards. A throw leaves package
// empty, so the next call opens the plugin again. No lock is taken here.
BackendPackage& PluginSlot::instance() {
    if (package) return *package;
    kavio_PluginTable* table = open != nullptr ? open() : nullptr;
    if (table == nullptr) throw std::runtime_error("kavio_plugin_open() returned null");
    if (table->struct_size < bridge::kMinPackageTableSize) {
        if (table->destroy != nullptr) table->destroy(table->context);
        throw std::runtime_error("plugin table is smaller than the runtime's contract");
    }
    // Until the TablePackage exists nothing owns the table, so a failed allocation must destroy it
    // here; afterwards the package's destructor does.
    try {
        package = std::make_unique<bridge::TablePackage>(table);
    } catch (...) {
        if (table->destroy != nullptr) table->destroy(table->context);
        throw;
    }
    return *package;
}

// PluginDirectory ------------------------------------------------------------------

PluginDirectory& PluginDirectory::instance() {
    // Built on the first call; the language makes this initialisation thread-safe.
    static PluginDirectory directory;
    return directory;
}

fs::path PluginDirectory::plugin_root() {
    const char* configured = std::getenv(kPluginPathVariable);
    // A variable that is set but empty counts as unset.
    if (configured != nullptr && configured[0] != '\0') {
        KAVIO_TRACE("plugin root from KAVIO_PLUGIN_PATH: {}", configured);
        return fs::path(configured);
    }
    fs::path root = module_directory();
    KAVIO_TRACE("plugin root from shared library location: {}", root.string());
    // Publishes the root so that later calls take the branch above. The overwrite flag 1 matters
    // when the variable exists but is empty: with 0 the empty value would stay.
    setenv(kPluginPathVariable, root.c_str(), 1);
    return root;
}

void PluginDirectory::discover() {
    const fs::path root = plugin_root();
    KAVIO_TRACE("scanning {} for plugins", root.string());
    std::lock_guard<std::mutex> lock(mutex);
    // A root that cannot be opened throws out of discover(), whereas a plugin that fails to load
    // is only recorded and the scan goes on.
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
        const fs::path candidate = candidate_of(entry);
        if (candidate.empty()) continue;
        try {
            PluginSlot slot = PluginSlot::from_library(candidate);
            // The check comes after loading because only the plugin itself can tell its id. On
            // continue the new slot is destroyed and the registered one stays untouched.
            if (const PluginInUse busy = locked_in_use(slot.id)) {
                KAVIO_WARN("plugin {} skipped: plugin '{}' is in use by {} model handle(s), open "
                           "or being created",
                           candidate.string(), busy.id, busy.leases);
                continue;
            }
            // If two files report the same id and neither is in use, the one scanned last wins.
            replace_slot(std::move(slot));
        } catch (const std::exception& e) {
            // Records the root entry's name, not the candidate's: for "abc/libkavio_plugin.so"
            // that is "abc", which lets locked_slot("abc") report a load failure.
            rejected.push_back(entry.path().filename().string());
            KAVIO_ERROR("plugin {} rejected: {}", candidate.string(), e.what());
        }
    }
    KAVIO_TRACE("plugin scan complete: {} loaded, {} rejected", plugins.size(), rejected.size());
}

// Returns the plugin in the way when the id is in use, or an empty PluginInUse on success; null
// functions or an empty id throw.
PluginInUse PluginDirectory::adopt(kavio_PluginIdFn id_fn, kavio_PluginOpenFn open_fn) {
    PluginSlot slot = PluginSlot::from_functions(id_fn, open_fn);
    std::lock_guard<std::mutex> lock(mutex);
    if (PluginInUse busy = locked_in_use(slot.id)) return busy;
    KAVIO_TRACE("adopting statically linked plugin '{}'", slot.id);
    replace_slot(std::move(slot));
    return {};
}

// All or nothing: the leases of every plugin are checked before anything is removed. With two
// plugins, one of them holding 1 lease, both stay and the busy one is returned.
PluginInUse PluginDirectory::unload_all() {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : plugins) {
        if (const std::size_t leases = entry.second.in_use(); leases != 0) {
            return PluginInUse{entry.first, leases};
        }
    }
    KAVIO_TRACE("unloading {} plugins", plugins.size());
    plugins.clear();
    rejected.clear();
    return {};
}

// Unlike unload_all(), drops the idle plugins and keeps those in use.
void PluginDirectory::unload_unused() {
    std::lock_guard<std::mutex> lock(mutex);
    rejected.clear();
    for (auto it = plugins.begin(); it != plugins.end();) {
        if (const std::size_t leases = it->second.in_use(); leases != 0) {
            KAVIO_WARN("plugin '{}' stays registered: it is in use by {} model handle(s), open or "
                       "being created",
                       it->first, leases);
            ++it;
        } else {
            // erase() returns the next entry; the erased iterator must not be advanced.
            it = plugins.erase(it);
        }
    }
}

// Returns copies, so the list stays usable after the lock is released.
std::vector<std::string> PluginDirectory::ids() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> result;
    result.reserve(plugins.size());
    for (const auto& entry : plugins) result.push_back(entry.first);
    return result;
}

// Takes no lock itself. The reference is good only while the entry stays in the map. A name on the
// rejected list gives a different exception from one that was not seen at all.
PluginSlot& PluginDirectory::locked_slot(const std::string& id) {
    auto it = plugins.find(id);
    if (it != plugins.end()) return it->second;
    for (const std::string& name : rejected) {
        if (name == id) throw PluginLoadException();
    }
    throw PluginNotFoundException();
}

// Takes no lock; its callers here hold it. An idle plugin gives its id with 0 leases.
PluginInUse PluginDirectory::locked_in_use(const std::string& id) const {
    auto it = plugins.find(id);
    if (it == plugins.end()) return {};
    return PluginInUse{id, it->second.in_use()};
}

void PluginDirectory::replace_slot(PluginSlot slot) {
    // emplace() does not overwrite an existing key, so the old slot has to go first.
    plugins.erase(slot.id);
    // The key is copied out before the slot, id included, is moved into the map.
    std::string id = slot.id;
    plugins.emplace(std::move(id), std::move(slot));
}

}  // namespace kavio
