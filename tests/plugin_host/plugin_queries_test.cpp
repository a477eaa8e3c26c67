// The plugin queries and registration of plugins linked into the host.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "kavio/plugin.h"
#include "linked_plugins.hpp"
#include "plugin_host_test.hpp"

namespace plugin_host {
namespace {

using PluginHostPluginList = PluginHostTest;

TEST_F(PluginHostPluginList, NullOutputIsRefused) {
    EXPECT_EQ(kavio_get_plugin_list(nullptr), KAVIO_ERROR_INVALID_ARGUMENT);
}

TEST_F(PluginHostPluginList, NoPluginsGivesAnEmptyList) {
    kavio_PluginList list;
    // The 0xAB fill makes the call prove that it writes both fields. With a zeroed struct the
    // checks below would pass even if the call left it untouched.
    std::memset(&list, 0xAB, sizeof list);
    EXPECT_EQ(kavio_get_plugin_list(&list), KAVIO_OK);
    EXPECT_EQ(list.plugin_ids, nullptr);
    EXPECT_EQ(list.plugin_count, 0);
}

TEST_F(PluginHostPluginList, IdsInByteOrderInOneBlock) {
    // Registered as x, then b, with two disk plugins following at init, so neither registration
    // order nor origin can produce the expected order by chance.
    ASSERT_EQ(kavio_register_plugin(&linked::id_x, &linked::open_first), KAVIO_OK);
    ASSERT_EQ(kavio_register_plugin(&linked::id_b, &linked::open_first), KAVIO_OK);
    root.add("a", "libkavio_plugin_a.so");
    root.add("upper_z", "libkavio_plugin_z.so");
    init_with_root();

    kavio_PluginList list{};
    ASSERT_EQ(kavio_get_plugin_list(&list), KAVIO_OK);
    // Must stop the test on a mismatch, because the loop indexes the four expected ids by
    // plugin_count.
    ASSERT_EQ(list.plugin_count, 4);
    // The texts follow the pointer array directly, in the same order.
    const char* text = reinterpret_cast<const char*>(list.plugin_ids + list.plugin_count);
    // Byte order puts "Z" (0x5A) before "a" (0x61), where an order that ignores case would put it
    // last.
    const char* const expected[] = {"Z", "a", "b", "x"};
    for (int i = 0; i < list.plugin_count; ++i) {
        // Compares addresses, not texts. The first text starts right after the fourth pointer, and
        // each one-letter id takes two bytes with its terminator, so the texts start at offsets 0,
        // 2, 4 and 6.
        EXPECT_EQ(list.plugin_ids[i], text) << i;
        EXPECT_STREQ(list.plugin_ids[i], expected[i]);
        text += std::strlen(expected[i]) + 1;
    }
    kavio_free(list.plugin_ids);
}

using PluginHostVersionQuery = PluginHostTest;

TEST_F(PluginHostVersionQuery, UnknownIdIsLoggedAndNamedInTheLastError) {
    EXPECT_EQ(kavio_get_plugin_version("x"), nullptr);
    // The text expected in the log lacks the "runtime.plugin_version: " prefix that the last error
    // carries.
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, "cannot read version of 'x': plugin not registered"))
        << captured_text();
    EXPECT_STREQ(kavio_last_error_message(),
                 "runtime.plugin_version: cannot read version of 'x': plugin not registered");
    // Runs after the unknown id on purpose: the last error must now change from the text about 'x'
    // to the one about the null id.
    EXPECT_EQ(kavio_get_plugin_version(nullptr), nullptr);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, "plugin_id is null"));
    EXPECT_STREQ(kavio_last_error_message(), "runtime.plugin_version: plugin_id is null");
}

TEST_F(PluginHostVersionQuery, FailedPluginIsNamedInTheLog) {
    // "abi3" is the name of the subdirectory here. A plugin that failed to load is looked up by
    // that name, not by the id inside its library.
    root.add("abi3", "abi3/libkavio_plugin.so");
    init_with_root();
    EXPECT_EQ(kavio_get_plugin_version("abi3"), nullptr);
    EXPECT_TRUE(
        has_message(KAVIO_LOG_ERROR, "cannot read version of 'abi3': plugin failed to load"));
}

using PluginHostModalitiesQuery = PluginHostTest;

TEST_F(PluginHostModalitiesQuery, ArgumentChecks) {
    EXPECT_EQ(kavio_get_plugin_modalities("a", nullptr), KAVIO_ERROR_INVALID_ARGUMENT);

    // All bits set, so a zero afterwards shows that the call cleared the output although it
    // refused the id. The value is set again before the second call for the same reason.
    uint32_t modalities = 0xFFFFFFFFu;
    EXPECT_EQ(kavio_get_plugin_modalities(nullptr, &modalities), KAVIO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(modalities, 0u);
    EXPECT_STREQ(kavio_last_error_message(), "runtime.plugin_modalities: plugin_id is NULL");

    modalities = 0xFFFFFFFFu;
    EXPECT_EQ(kavio_get_plugin_modalities("x", &modalities), KAVIO_ERROR_INVALID_PLUGIN);
    EXPECT_EQ(modalities, 0u);
    EXPECT_STREQ(kavio_last_error_message(),
                 "runtime.plugin_modalities: no plugin with this id is registered");
}

using PluginHostDeviceListQuery = PluginHostTest;

TEST_F(PluginHostDeviceListQuery, OutputIsClearedBeforeInputChecks) {
    EXPECT_EQ(kavio_get_device_list(nullptr, nullptr), KAVIO_ERROR_INVALID_ARGUMENT);

    // A valid record whose id is null must be refused just like a missing record.
    const kavio_GetDeviceListInput null_id{nullptr};
    for (const kavio_GetDeviceListInput* in :
         {static_cast<const kavio_GetDeviceListInput*>(nullptr), &null_id}) {
        // Declared and filled inside the loop, so the second input cannot pass on fields that the
        // first call cleared.
        kavio_GetDeviceListOutput out;
        std::memset(&out, 0xAB, sizeof out);
        EXPECT_EQ(kavio_get_device_list(in, &out), KAVIO_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(out.device_names, nullptr);
        EXPECT_EQ(out.device_descriptions, nullptr);
        EXPECT_EQ(out.device_count, 0);
    }
}

TEST_F(PluginHostDeviceListQuery, EmptyIdIsNotRegistered) {
    // An empty id passes the argument checks and fails only at the lookup, hence INVALID_PLUGIN
    // where a null id gives INVALID_ARGUMENT.
    const kavio_GetDeviceListInput in{""};
    kavio_GetDeviceListOutput out{};
    EXPECT_EQ(kavio_get_device_list(&in, &out), KAVIO_ERROR_INVALID_PLUGIN);
    EXPECT_STREQ(kavio_last_error_message(),
                 "runtime.device_list: no plugin with this id is registered");
}

// One registration that must be refused, with the exact last error. A null function is an argument
// error, while a function that returns a null or empty id makes the plugin itself invalid.
struct BadRegistration {
    const char* name;
    const char* (*id_fn)(void);
    kavio_PluginTable* (*open_fn)(void);
    int32_t status;
    const char* error;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the bytes of the struct.
void PrintTo(const BadRegistration& c, std::ostream* os) { *os << c.name; }

const BadRegistration kBadRegistrations[] = {
    {"NullIdFunction", nullptr, &linked::open_first, KAVIO_ERROR_INVALID_ARGUMENT,
     "runtime.register_plugin: identity/open function is NULL"},
    {"NullOpenFunction", &linked::id_x, nullptr, KAVIO_ERROR_INVALID_ARGUMENT,
     "runtime.register_plugin: identity/open function is NULL"},
    {"EmptyId", &linked::id_empty, &linked::open_first, KAVIO_ERROR_INVALID_PLUGIN,
     "runtime.register_plugin: kavio_plugin_id() returned an empty id"},
    {"NullId", &linked::id_null, &linked::open_first, KAVIO_ERROR_INVALID_PLUGIN,
     "runtime.register_plugin: kavio_plugin_id() returned an empty id"},
};

class PluginHostRegisterRefused : public PluginHostTest,
                                  public ::testing::WithParamInterface<BadRegistration> {};

TEST_P(PluginHostRegisterRefused, ReportsAndRegistersNothing) {
    const BadRegistration& r = GetParam();
    EXPECT_EQ(kavio_register_plugin(r.id_fn, r.open_fn), r.status);
    EXPECT_STREQ(kavio_last_error_message(), r.error);
    EXPECT_TRUE(listed_ids().empty());
    // The refusal comes before the package is opened, so even the rows that pass a valid open
    // function leave no open line.
    EXPECT_EQ(count_message("first: open"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PluginHostRegisterRefused, ::testing::ValuesIn(kBadRegistrations),
                         [](const ::testing::TestParamInfo<BadRegistration>& info) {
                             // The name becomes part of the test name, so it must be unique within
                             // the table and free of spaces and punctuation.
                             return std::string(info.param.name);
                         });

using PluginHostRegister = PluginHostTest;

TEST_F(PluginHostRegister, WorksWithoutInitAndOpensLazily) {
    ASSERT_EQ(kavio_register_plugin(&linked::id_x, &linked::open_first), KAVIO_OK);
    EXPECT_STREQ(kavio_last_error_message(), "");
    // Registration reads the id but leaves the package closed; the first version query opens it.
    // The second query reuses it, which is why the count below is 1 and not 2.
    EXPECT_EQ(count_message("first: open"), 0);
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"x"});
    EXPECT_STREQ(kavio_get_plugin_version("x"), "linked first");
    EXPECT_STREQ(kavio_get_plugin_version("x"), "linked first");
    EXPECT_EQ(count_message("first: open"), 1);
}

TEST_F(PluginHostRegister, SameIdReplacesTheEarlierPlugin) {
    ASSERT_EQ(kavio_register_plugin(&linked::id_x, &linked::open_first), KAVIO_OK);
    // This query also opens the first package. Without it there would be no package for the
    // replacement to destroy, and the count below would not be 1.
    ASSERT_STREQ(kavio_get_plugin_version("x"), "linked first");

    ASSERT_EQ(kavio_register_plugin(&linked::id_x, &linked::open_second), KAVIO_OK);
    EXPECT_EQ(count_message("first: destroy package"), 1);
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"x"});
    EXPECT_STREQ(kavio_get_plugin_version("x"), "linked second");
}

TEST_F(PluginHostRegister, DiskPluginWithTheSameIdReplacesItAtInit) {
    ASSERT_EQ(kavio_register_plugin(&linked::id_a, &linked::open_first), KAVIO_OK);
    ASSERT_EQ(kavio_register_plugin(&linked::id_x, &linked::open_second), KAVIO_OK);
    // Opens only the package of "a", so that its destruction at init can be counted.
    ASSERT_STREQ(kavio_get_plugin_version("a"), "linked first");
    root.add("a", "libkavio_plugin_a.so");
    init_with_root();

    EXPECT_EQ(count_message("first: destroy package"), 1);
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"a", "x"}));
    EXPECT_STREQ(kavio_get_plugin_version("a"), "version of a");
    // Plugins the scan did not replace stay.
    EXPECT_STREQ(kavio_get_plugin_version("x"), "linked second");
}

TEST_F(PluginHostRegister, ReplacesADiskPlugin) {
    root.add("a", "libkavio_plugin_a.so");
    init_with_root();
    // Opens the disk plugin's package, so that the registration below has one to destroy.
    ASSERT_STREQ(kavio_get_plugin_version("a"), "version of a");
    ASSERT_EQ(kavio_register_plugin(&linked::id_a, &linked::open_first), KAVIO_OK);
    EXPECT_EQ(count_message("a: destroy package"), 1);
    EXPECT_STREQ(kavio_get_plugin_version("a"), "linked first");
}

}  // namespace
}  // namespace plugin_host
