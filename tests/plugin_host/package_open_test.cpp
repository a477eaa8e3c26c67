// Opening a plugin's package on first use, and what the runtime reads from
// the package table: size checks, modalities, version and device list.
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "plugin_host_test.hpp"

namespace plugin_host {
namespace {

// Every use of a plugin that needs its package, with the frame it runs in
// and the code an unusable package gives there.
struct PackageUse {
    const char* frame;
    int32_t status;
    std::function<int32_t(const char* id)> call;
};

// Each row pairs one entry point with the code it gives when the package cannot be opened. The two
// queries report KAVIO_ERROR_UNKNOWN, while the creates report KAVIO_ERROR_MODEL_LOAD. Reading the
// version is not in the list because it returns a string instead of a status; the tests call it
// separately.
std::vector<PackageUse> package_uses() {
    return {
        {"runtime.plugin_modalities", KAVIO_ERROR_UNKNOWN, modalities_status},
        {"runtime.device_list", KAVIO_ERROR_UNKNOWN,
         [](const char* id) {
             kavio_GetDeviceListInput in{id};
             kavio_GetDeviceListOutput out{};
             const int32_t status = kavio_get_device_list(&in, &out);
             // The output starts zeroed, so after a failure that wrote nothing both frees receive
             // null. Only the arrays are freed, not the strings they point to.
             kavio_free(static_cast<void*>(out.device_names));
             kavio_free(static_cast<void*>(out.device_descriptions));
             return status;
         }},
        {"llm.create", KAVIO_ERROR_MODEL_LOAD,
         [](const char* id) { return create_transient(ModelKind::llm, id); }},
        {"vlm.create", KAVIO_ERROR_MODEL_LOAD,
         [](const char* id) { return create_transient(ModelKind::vlm, id); }},
        {"embedding.create", KAVIO_ERROR_MODEL_LOAD,
         [](const char* id) { return create_transient(ModelKind::embedding, id); }},
    };
}

struct UnusablePackage {
    const char* variant;
    const char* reason;
    bool released;  // the runtime hands the table back through its destroy
};

// GoogleTest finds this overload through the argument's namespace and prints the variant instead
// of the raw bytes of the struct.
void PrintTo(const UnusablePackage& c, std::ostream* os) { *os << c.variant; }

// With open_null there is no table to hand back, so no destroy is expected. The table of package60
// exists but is refused for its size, and it must still be destroyed.
const UnusablePackage kUnusable[] = {
    {"open_null", "kavio_plugin_open() returned null", false},
    {"package60", "plugin table is smaller than the runtime's contract", true},
};

class PluginHostUnusablePackage : public PluginHostTest,
                                  public ::testing::WithParamInterface<UnusablePackage> {};

// A failed open must not be remembered: each use opens the package again, fails with the same
// reason under its own frame, and leaves nothing behind.
TEST_P(PluginHostUnusablePackage, EveryUseFailsAndTriesAgain) {
    const UnusablePackage& p = GetParam();
    root.add(p.variant, std::string("libkavio_plugin_") + p.variant + ".so");
    init_with_root();
    const std::string open_event = std::string(p.variant) + ": open";
    const std::string destroy_event = std::string(p.variant) + ": destroy package";
    // The scan in init has already run here, so finding a plugin does not open its package.
    EXPECT_EQ(count_message(open_event), 0);

    // Counts the opens expected so far. After the third use of package60, for example, the log
    // must hold three opens and three package destroys; for open_null it holds three opens and no
    // destroy.
    int uses = 0;
    for (const PackageUse& use : package_uses()) {
        EXPECT_EQ(use.call(p.variant), use.status) << use.frame;
        EXPECT_EQ(std::string(kavio_last_error_message()),
                  std::string(use.frame) + ": " + p.reason);
        ++uses;
        EXPECT_EQ(count_message(open_event), uses) << use.frame;
        EXPECT_EQ(count_message(destroy_event), p.released ? uses : 0) << use.frame;
    }

    // This call has no status to return, so the failure shows as a null result and an error line
    // in the log. It is one more attempt, the sixth after the five uses above.
    EXPECT_EQ(kavio_get_plugin_version(p.variant), nullptr);
    EXPECT_TRUE(has_message(
        KAVIO_LOG_ERROR, std::string("cannot read version of '") + p.variant + "': " + p.reason));
    EXPECT_EQ(count_message(open_event), uses + 1);
}

INSTANTIATE_TEST_SUITE_P(Variants, PluginHostUnusablePackage, ::testing::ValuesIn(kUnusable),
                         [](const ::testing::TestParamInfo<UnusablePackage>& info) {
                             return std::string(info.param.variant);
                         });

using PluginHostPackage = PluginHostTest;

// The captured log is not cleared between the two runtime lifetimes, so the counts below add up
// across both.
TEST_F(PluginHostPackage, OpensOnFirstUseOnlyAndAfreshAfterReinit) {
    root.add("a", "libkavio_plugin_a.so");
    init_with_root();
    EXPECT_EQ(count_message("a: open"), 0);

    // The statuses are dropped on purpose; only the number of opens matters here.
    for (const PackageUse& use : package_uses()) (void)use.call("a");
    // The std::string on the right makes this compare text, not pointers.
    EXPECT_EQ(kavio_get_plugin_version("a"), std::string("version of a"));
    EXPECT_EQ(count_message("a: open"), 1);
    EXPECT_EQ(count_message("a: destroy package"), 0);

    ASSERT_EQ(kavio_deinit(), KAVIO_OK);
    EXPECT_EQ(count_message("a: destroy package"), 1);
    ASSERT_EQ(kavio_init(), KAVIO_OK);
    // A second init scans again but opens nothing, so the count stays at 1 until the query below
    // raises it to 2.
    EXPECT_EQ(count_message("a: open"), 1);
    EXPECT_EQ(modalities_status("a"), KAVIO_OK);
    EXPECT_EQ(count_message("a: open"), 2);
}

struct ModalitiesCase {
    const char* variant;
    uint32_t expected;
};

void PrintTo(const ModalitiesCase& c, std::ostream* os) { *os << c.variant; }

class PluginHostPackageModalities : public PluginHostTest,
                                    public ::testing::WithParamInterface<ModalitiesCase> {};

// Each variant writes 5 into the modalities field; only a table whose
// struct_size covers the field may be read.
TEST_P(PluginHostPackageModalities, ReadOnlyWhenTheSizeCoversTheField) {
    // The file is called p for every variant, yet the plugin is looked up by the variant's name:
    // the id comes from the library, not from the file name.
    root.add(GetParam().variant, "libkavio_plugin_p.so");
    init_with_root();
    // A start value that is neither 0 nor 5 shows whether the call wrote its output at all.
    uint32_t modalities = 99;
    ASSERT_EQ(kavio_get_plugin_modalities(GetParam().variant, &modalities), KAVIO_OK)
        << kavio_last_error_message();
    EXPECT_EQ(modalities, GetParam().expected);
    EXPECT_STREQ(kavio_last_error_message(), "");
}

// These rows sit on both sides of the boundary. The table of package64 ends before the field, so
// the 5 stored there must come back as 0; package68 and package72 cover it and give 5.
INSTANTIATE_TEST_SUITE_P(Sizes, PluginHostPackageModalities,
                         ::testing::Values(ModalitiesCase{"package64", 0},
                                           ModalitiesCase{"package68", 5},
                                           ModalitiesCase{"package72", 5}),
                         [](const ::testing::TestParamInfo<ModalitiesCase>& info) {
                             return std::string(info.param.variant);
                         });

struct VersionCase {
    const char* variant;
    const char* expected;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.variant; }

class PluginHostPackageVersion : public PluginHostTest,
                                 public ::testing::WithParamInterface<VersionCase> {};

// A package that opens but supplies no version text gives "unknown". Null is kept for a package
// that cannot be opened, as the unusable variants show.
TEST_P(PluginHostPackageVersion, ComesFromTheSlotOrIsUnknown) {
    root.add(GetParam().variant, "libkavio_plugin_p.so");
    init_with_root();
    const char* version = kavio_get_plugin_version(GetParam().variant);
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Slots, PluginHostPackageVersion,
                         ::testing::Values(VersionCase{"a", "version of a"},
                                           VersionCase{"bare", "unknown"},
                                           VersionCase{"version_null", "unknown"}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) {
                             return std::string(info.param.variant);
                         });

TEST_F(PluginHostPackage, DeviceListComesFromThePlugin) {
    root.add("a", "libkavio_plugin_a.so");
    init_with_root();
    kavio_GetDeviceListInput in{"a"};
    std::vector<std::string> first;
    // The second round runs after the first round's arrays were freed, so the call must deliver a
    // fresh pair with the same content.
    for (int round = 0; round < 2; ++round) {
        kavio_GetDeviceListOutput out{};
        ASSERT_EQ(kavio_get_device_list(&in, &out), KAVIO_OK);
        ASSERT_EQ(out.device_count, 2);
        // Copied into strings before the arrays are freed, so the names can be compared across
        // rounds.
        std::vector<std::string> names{out.device_names[0], out.device_names[1]};
        EXPECT_STREQ(out.device_descriptions[1], "test accelerator");
        kavio_free(out.device_names);
        kavio_free(out.device_descriptions);
        // In round 0 this makes the comparison below trivially true; the real check happens in
        // round 1.
        if (round == 0) first = names;
        EXPECT_EQ(names, first);
    }
    EXPECT_EQ(first, (std::vector<std::string>{"CPU", "GPU0"}));
}

// A package table with nothing but its destroy slot keeps every default.
TEST_F(PluginHostPackage, PackageWithEmptySlotsKeepsTheDefaults) {
    root.add("bare", "libkavio_plugin_bare.so");
    init_with_root();

    kavio_GetDeviceListInput in{"bare"};
    kavio_GetDeviceListOutput out;
    // Filled with garbage so that the nulls and the zero count below can only come from the call
    // itself.
    std::memset(&out, 0xAB, sizeof out);
    EXPECT_EQ(kavio_get_device_list(&in, &out), KAVIO_OK);
    EXPECT_EQ(out.device_names, nullptr);
    EXPECT_EQ(out.device_descriptions, nullptr);
    EXPECT_EQ(out.device_count, 0);
    kavio_free(out.device_names);

    uint32_t modalities = 99;
    EXPECT_EQ(kavio_get_plugin_modalities("bare", &modalities), KAVIO_OK);
    EXPECT_EQ(modalities, 0u);

    for (ModelKind kind : kModelKinds) {
        // Opening the package succeeds here, so the code is not the KAVIO_ERROR_MODEL_LOAD of an
        // unusable package: only the model kind is missing.
        EXPECT_EQ(create_transient(kind, "bare"), KAVIO_ERROR_NOT_SUPPORTED) << kind_name(kind);
        EXPECT_EQ(std::string(kavio_last_error_message()),
                  std::string(kind_name(kind)) +
                      ".create: plugin 'bare' does not implement this model kind");
    }
    ASSERT_EQ(kavio_deinit(), KAVIO_OK);
    // The package was used several times but is destroyed once, at deinit.
    EXPECT_EQ(count_message("bare: destroy package"), 1);
}

}  // namespace
}  // namespace plugin_host
