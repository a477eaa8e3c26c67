// kavio_init/kavio_deinit cycles with real plugin files loaded, models made
// and released in between, and creates that fail at every step the plugin
// host takes: every table opened is destroyed and every file unloaded.
#include <string>

#include "plugin_host_test.hpp"

namespace plugin_host {
namespace {

using PluginCycles = PluginHostTest;

constexpr int kCycles = 25;

// Opens the package and every kind of model, then releases them.
void use_plugin(const char* id) {
    EXPECT_NE(kavio_get_plugin_version(id), nullptr);
    kavio_GetDeviceListInput in{id};
    kavio_GetDeviceListOutput out{};
    EXPECT_EQ(kavio_get_device_list(&in, &out), KAVIO_OK);
    kavio_free(out.device_names);
    kavio_free(out.device_descriptions);
    kavio_PluginList list{};
    EXPECT_EQ(kavio_get_plugin_list(&list), KAVIO_OK);
    kavio_free(list.plugin_ids);
    for (ModelKind kind : kModelKinds) EXPECT_EQ(create_transient(kind, id), KAVIO_OK) << kind_name(kind);
}

TEST_F(PluginCycles, InitDeinitWithPluginsInUseReleasesEverything) {
    root.add("a", "libkavio_plugin_a.so");
    root.add("b", "b/libkavio_plugin.so");
    root.add("abi3", "libkavio_plugin_abi3.so");  // rejected on every scan
    root.use();
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        ASSERT_EQ(kavio_init(), KAVIO_OK) << kavio_last_error_message();
        use_plugin("a");
        use_plugin("b");
        ASSERT_EQ(kavio_deinit(), KAVIO_OK);
    }
    EXPECT_EQ(count_message("a: open"), kCycles);
    EXPECT_EQ(count_message("a: destroy package"), kCycles);
    EXPECT_EQ(count_message("b: destroy package"), kCycles);
    for (const char* kind : {"llm", "vlm", "embedding"}) {
        EXPECT_EQ(count_message(std::string("a: destroy ") + kind), kCycles) << kind;
    }
    EXPECT_FALSE(file_is_loaded(root.path() / "libkavio_plugin_a.so"));
    EXPECT_FALSE(file_is_loaded(root.path() / "b" / "libkavio_plugin.so"));
}

// Plugins whose creates fail at the package, the backend table or its create
// slot; the ones that hand out tables must get every one of them back.
struct FailingPlugin {
    const char* variant;
    int32_t status;  // of every create
};

constexpr FailingPlugin kFailingPlugins[] = {
    {"open_null", KAVIO_ERROR_MODEL_LOAD},
    {"package60", KAVIO_ERROR_MODEL_LOAD},
    {"create_null", KAVIO_ERROR_NOT_SUPPORTED},
    {"no_backend_create", KAVIO_ERROR_NOT_SUPPORTED},
    {"bare", KAVIO_ERROR_NOT_SUPPORTED},
};

TEST_F(PluginCycles, FailedCreatesLeaveNothingBehind) {
    for (const FailingPlugin& p : kFailingPlugins) {
        root.add(p.variant, std::string("libkavio_plugin_") + p.variant + ".so");
    }
    root.use();
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        ASSERT_EQ(kavio_init(), KAVIO_OK);
        for (const FailingPlugin& p : kFailingPlugins) {
            for (ModelKind kind : kModelKinds) {
                EXPECT_EQ(create_transient(kind, p.variant), p.status) << p.variant << " " << kind_name(kind);
            }
        }
        ASSERT_EQ(kavio_deinit(), KAVIO_OK);
    }
    // Tables the runtime refused were destroyed at once.
    for (const char* kind : {"llm", "vlm", "embedding"}) {
        EXPECT_EQ(count_message(std::string("no_backend_create: destroy ") + kind), kCycles) << kind;
    }
    EXPECT_EQ(count_message("package60: destroy package"), kCycles * 3);
    EXPECT_EQ(count_message("create_null: destroy package"), kCycles);
}

TEST_F(PluginCycles, UndersizedBackendTablesAreReturnedEachTime) {
    root.add("llm80", "libkavio_plugin_llm80.so");
    root.use();
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        ASSERT_EQ(kavio_init(), KAVIO_OK);
        EXPECT_EQ(create_transient(ModelKind::llm, "llm80"), KAVIO_ERROR_NOT_SUPPORTED);
        ASSERT_EQ(kavio_deinit(), KAVIO_OK);
    }
    EXPECT_EQ(count_message("llm80: destroy llm"), kCycles);
}

}  // namespace
}  // namespace plugin_host
