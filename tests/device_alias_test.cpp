// Device aliases resolved into create settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavio/kavio.h"

namespace {

// Shared by the tests below and filled through capture, so a test that counts lines must clear it
// just before the calls it measures.
std::vector<std::string> g_lines;

void capture(kavio_LogLevel, const char* line) { g_lines.emplace_back(line); }

// One table row: the alias and layer count passed in, then the status, layer count and note
// expected back. layers_out is checked on failures too, and a null note means that none may be
// returned.
struct AliasCase {
    const char* alias;
    int32_t layers_in;
    int32_t status;
    int32_t layers_out;
    const char* note;
};

const char* const kNpuNote = "no NPU backend in this build; using the backend's default device";
const char* const kHybridNote =
    "no hybrid scheduling in this build; using the backend's default device";

class DeviceAlias : public ::testing::TestWithParam<AliasCase> {};

TEST_P(DeviceAlias, ResolvesToCreateSettings) {
    const AliasCase& c = GetParam();
    kavio_ResolveDeviceInput in{"llama_cpp", c.alias, c.layers_in};
    // The outputs start as junk, so the checks below prove that the call wrote every field; zeroed
    // records would pass the null checks untouched.
    kavio_ResolveDeviceOutput out{reinterpret_cast<char*>(1), -7, reinterpret_cast<char*>(1)};
    EXPECT_EQ(kavio_resolve_device(&in, &out), c.status);
    EXPECT_EQ(out.device, nullptr);  // no rule names a device
    EXPECT_EQ(out.n_gpu_layers, c.layers_out);
    if (c.note == nullptr) {
        EXPECT_EQ(out.note, nullptr);
    } else {
        ASSERT_NE(out.note, nullptr);
        EXPECT_STREQ(out.note, c.note);
    }
    kavio_free(out.device);
    kavio_free(out.note);
}

// Outer whitespace and letter case don't matter, but the inner space in "g pu" does. cpu forces 0
// layers (99 becomes 0), while null, empty and blank aliases keep the caller's count, as auto
// does. npu and hybrid succeed with a note, and an unknown alias still hands back its 4 layers.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceAlias,
    ::testing::Values(AliasCase{"  CPU\n", 99, KAVIO_OK, 0, nullptr},
                      AliasCase{"cpu", -1, KAVIO_OK, 0, nullptr},
                      AliasCase{"gpu", 12, KAVIO_OK, 12, nullptr},
                      AliasCase{nullptr, 7, KAVIO_OK, 7, nullptr},
                      AliasCase{"", 7, KAVIO_OK, 7, nullptr},
                      AliasCase{" \t\r\n ", 7, KAVIO_OK, 7, nullptr},
                      AliasCase{"AuTo", -1, KAVIO_OK, -1, nullptr},
                      AliasCase{"npu", 5, KAVIO_OK, 5, kNpuNote},
                      AliasCase{"\tHybrid ", 3, KAVIO_OK, 3, kHybridNote},
                      AliasCase{"tpu", 4, KAVIO_ERROR_UNKNOWN_DEVICE, 4, nullptr},
                      AliasCase{"g pu", 4, KAVIO_ERROR_UNKNOWN_DEVICE, 4, nullptr},
                      AliasCase{"\xC3\x89\xFF", 4, KAVIO_ERROR_UNKNOWN_DEVICE, 4, nullptr}),
    [](const ::testing::TestParamInfo<AliasCase>& info) {
        // GoogleTest needs unique names of letters, digits and underscores. The index separates
        // rows with equal letters: "g pu" becomes case10_gpu, the null alias case3_.
        std::string name = "case" + std::to_string(info.index) + "_";
        // Plain ASCII ranges drop bytes such as \xC3 whether char is signed or not.
        for (const char* p = info.param.alias; p != nullptr && *p != '\0'; ++p) {
            if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) name += *p;
        }
        return name;
    });

TEST(DeviceAliasErrors, UnknownAliasIsLoggedNormalisedAndNamedInTheLastError) {
    kavio_set_log(capture);
    // The level is a global, so it is put back at the end for later tests.
    kavio_LogLevel saved = kavio_log_level;
    kavio_log_level = KAVIO_LOG_ERROR;
    ASSERT_EQ(kavio_get_plugin_modalities("x", nullptr), KAVIO_ERROR_INVALID_ARGUMENT);
    uint32_t modalities = 0;
    // Leaves an earlier error on record, so the exact match further down shows that resolve_device
    // replaced it.
    ASSERT_NE(kavio_get_plugin_modalities("nope", &modalities), KAVIO_OK);
    const std::string before = kavio_last_error_message();
    ASSERT_FALSE(before.empty());

    kavio_ResolveDeviceInput in{"llama_cpp", " TPU ", 0};
    kavio_ResolveDeviceOutput out{};
    g_lines.clear();
    EXPECT_EQ(kavio_resolve_device(&in, &out), KAVIO_ERROR_UNKNOWN_DEVICE);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find("] resolve_device: unknown alias 'tpu'"), std::string::npos);
    EXPECT_STREQ(kavio_last_error_message(),
                 "runtime.resolve_device: unknown alias 'tpu' (expected one of: cpu, gpu, npu, "
                 "hybrid, auto)");
    // The fixed status text leaves out auto, unlike the last error above.
    EXPECT_STREQ(kavio_get_error_message(KAVIO_ERROR_UNKNOWN_DEVICE),
                 "Unknown device alias (expected one of: cpu, gpu, npu, hybrid)");
    kavio_log_level = saved;
    kavio_set_log(nullptr);
}

TEST(DeviceAliasErrors, NullRecordsAndNullPluginId) {
    kavio_set_log(capture);
    g_lines.clear();
    kavio_ResolveDeviceInput in{nullptr, "cpu", 9};
    kavio_ResolveDeviceOutput out{reinterpret_cast<char*>(1), -7, reinterpret_cast<char*>(1)};
    EXPECT_EQ(kavio_resolve_device(&in, &out), KAVIO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(out.device, nullptr);
    // The count comes back as 9, not the 0 that cpu would give: the refusal comes before the alias
    // takes effect.
    EXPECT_EQ(out.n_gpu_layers, 9);
    EXPECT_EQ(out.note, nullptr);

    kavio_ResolveDeviceOutput cleared{reinterpret_cast<char*>(1), -7, reinterpret_cast<char*>(1)};
    EXPECT_EQ(kavio_resolve_device(nullptr, &cleared), KAVIO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(cleared.device, nullptr);
    // Without an input there is no count to copy, so the field becomes 0.
    EXPECT_EQ(cleared.n_gpu_layers, 0);
    EXPECT_EQ(cleared.note, nullptr);
    EXPECT_EQ(kavio_resolve_device(&in, nullptr), KAVIO_ERROR_INVALID_ARGUMENT);

    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_NE(g_lines[0].find("resolve_device: plugin_id is null"), std::string::npos);
    EXPECT_NE(g_lines[1].find("resolve_device: null input/output"), std::string::npos);
    // This input also had a null plugin_id, so the record check must run first.
    EXPECT_NE(g_lines[2].find("resolve_device: null input/output"), std::string::npos);
    kavio_set_log(nullptr);
}

}  // namespace
