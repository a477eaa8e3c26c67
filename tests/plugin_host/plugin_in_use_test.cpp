// A plugin that serves an open model handle stays registered and loaded:
// registering another plugin with its id, a scan that finds a file with its
// id, and a failed init all leave it alone until the handle is destroyed.
// Before, each of them unloaded the package (and the library) under the
// handle, whose next call jumped into released code.
#include <dlfcn.h>
#include <stdlib.h>

#include <ostream>
#include <string>
#include <vector>

#include "linked_plugins.hpp"
#include "plugin_host_test.hpp"

namespace plugin_host {
namespace {

// Registers variant "a" as a plugin linked into the host: the test opens the
// library itself (and keeps it open for the rest of the process, since the
// runtime may call into it until the end).
void register_linked_variant_a() {
    void* library = dlopen(variant_file("a").c_str(), RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    auto id_fn = reinterpret_cast<const char* (*)(void)>(dlsym(library, "kavio_plugin_id"));
    auto open_fn = reinterpret_cast<kavio_PluginTable* (*)(void)>(dlsym(library, "kavio_plugin_open"));
    ASSERT_NE(id_fn, nullptr);
    ASSERT_NE(open_fn, nullptr);
    ASSERT_EQ(kavio_register_plugin(id_fn, open_fn), KAVIO_OK);
}

enum class Origin { disk, linked };

struct Replacement {
    const char* name;
    Origin origin;                // where plugin "a" of the open handle comes from
    int32_t (*replace)(const PluginRoot& root);
    int32_t status;
    kavio_LogLevel level;
    std::string line;  // what the refusal logs ("<root>" stands for the root)
};

void PrintTo(const Replacement& c, std::ostream* os) { *os << c.name; }

int32_t register_first(const PluginRoot&) {
    return kavio_register_plugin(&linked::id_a, &linked::open_first);
}

int32_t scan_root_with_a(const PluginRoot&) { return kavio_init(); }

int32_t init_with_missing_root(const PluginRoot& root) {
    setenv("KAVIO_PLUGIN_PATH", (root.path() / "missing").c_str(), 1);
    return kavio_init();
}

const std::string kRegisterRefusal =
    "runtime.register_plugin: plugin 'a' is in use by 1 model handle(s), open or being created; "
    "not replaced";

const Replacement kReplacements[] = {
    {"RegisterOverDiskPlugin", Origin::disk, register_first, KAVIO_ERROR_BUSY, KAVIO_LOG_ERROR,
     kRegisterRefusal},
    {"RegisterOverLinkedPlugin", Origin::linked, register_first, KAVIO_ERROR_BUSY, KAVIO_LOG_ERROR,
     kRegisterRefusal},
    {"ScanFindsTheSameId", Origin::linked, scan_root_with_a, KAVIO_OK, KAVIO_LOG_WARN,
     "plugin <root>/libkavio_plugin_a.so skipped: plugin 'a' is in use by 1 model handle(s), open "
     "or being created"},
    {"FailedInit", Origin::linked, init_with_missing_root, KAVIO_ERROR_UNKNOWN, KAVIO_LOG_WARN,
     "plugin 'a' stays registered: it is in use by 1 model handle(s), open or being created"},
};

std::string with_root(std::string line, const PluginRoot& root) {
    const std::string mark = "<root>";
    const std::size_t at = line.find(mark);
    if (at != std::string::npos) line.replace(at, mark.size(), root.path().string());
    return line;
}

class PluginHostInUse : public PluginHostTest, public ::testing::WithParamInterface<Replacement> {};

TEST_P(PluginHostInUse, PluginStaysUntilItsHandlesAreGone) {
    const Replacement& c = GetParam();
    root.add("a", "libkavio_plugin_a.so");
    if (c.origin == Origin::disk) {
        init_with_root();
    } else {
        register_linked_variant_a();
        root.use();
    }
    kavio_LLM* handle = nullptr;
    ASSERT_EQ(create_llm("a", &handle), KAVIO_OK);

    EXPECT_EQ(c.replace(root), c.status);
    EXPECT_TRUE(has_message(c.level, with_root(c.line, root))) << captured_text();
    if (c.status == KAVIO_ERROR_BUSY) {
        EXPECT_EQ(kavio_last_error_message(), with_root(c.line, root));
    }

    // The plugin behind the handle is untouched and still answers.
    EXPECT_EQ(count_message("a: destroy package"), 0) << captured_text();
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"a"});
    EXPECT_STREQ(kavio_get_plugin_version("a"), "version of a");
    EXPECT_EQ(kavio_llm_reset(handle), KAVIO_OK);

    // Without the handle the replacement goes through.
    ASSERT_EQ(kavio_llm_destroy(handle), KAVIO_OK);
    EXPECT_EQ(kavio_register_plugin(&linked::id_a, &linked::open_first), KAVIO_OK)
        << kavio_last_error_message();
    EXPECT_EQ(count_message("a: destroy package"), 1);
    EXPECT_STREQ(kavio_get_plugin_version("a"), "linked first");
}

INSTANTIATE_TEST_SUITE_P(Replacements, PluginHostInUse, ::testing::ValuesIn(kReplacements),
                         [](const ::testing::TestParamInfo<Replacement>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace plugin_host
