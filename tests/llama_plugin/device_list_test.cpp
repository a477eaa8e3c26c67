// The devices the plugin reports and the label a handle gives its device.
#include <gtest/gtest.h>

#include <cstring>

#include "plugin_session.hpp"

namespace llama_e2e {
namespace {

using DeviceList = PluginSession;

// Index i in the names array and index i in the descriptions array belong to the same device, so
// one loop checks both. The count and both array pointers are asserted first, because a failed
// ASSERT leaves the test before the loop can read through them.
TEST_F(DeviceList, ListsTheCpuAndNamesEveryDevice) {
    kavio_GetDeviceListInput in{kPluginId};
    kavio_GetDeviceListOutput out{};
    ASSERT_EQ(kavio_get_device_list(&in, &out), KAVIO_OK) << kavio_last_error_message();
    ASSERT_GT(out.device_count, 0);
    ASSERT_NE(out.device_names, nullptr);
    ASSERT_NE(out.device_descriptions, nullptr);
    bool has_cpu = false;
    for (int32_t i = 0; i < out.device_count; ++i) {
        ASSERT_NE(out.device_names[i], nullptr);
        ASSERT_NE(out.device_descriptions[i], nullptr);
        // Either text may be empty, but not both: a device needs at least one text to tell it by.
        EXPECT_GT(std::strlen(out.device_names[i]) + std::strlen(out.device_descriptions[i]), 0u);
        // The flag stays true once set, so the CPU may stand at any index. The match is exact,
        // upper case included.
        has_cpu = has_cpu || std::strcmp(out.device_names[i], "CPU") == 0;
    }
    EXPECT_TRUE(has_cpu);
    // The two arrays are the only blocks handed out; the texts stay the plugin's.
    kavio_free(out.device_names);
    kavio_free(out.device_descriptions);
}

TEST_F(DeviceList, HandleLabelsItsDeviceByDescriptionAndRegistry) {
    kavio_GetDeviceListInput in{kPluginId};
    kavio_GetDeviceListOutput out{};
    ASSERT_EQ(kavio_get_device_list(&in, &out), KAVIO_OK);
    std::string cpu_description;
    for (int32_t i = 0; i < out.device_count; ++i) {
        if (std::strcmp(out.device_names[i], "CPU") == 0) cpu_description = out.device_descriptions[i];
    }
    kavio_free(out.device_names);
    kavio_free(out.device_descriptions);
    // An empty string means that no device was named "CPU" or that its description was empty.
    // Either way the label comparison below would have nothing to compare with.
    ASSERT_FALSE(cpu_description.empty());

    // Loaded on the CPU, both automatically and by the device's name.
    kavio_LLM* automatic = load("oracle.gguf");
    ASSERT_NE(automatic, nullptr);
    // The path stays in a named string until the test ends, so a pointer taken from it is still
    // valid when the handle is created.
    const std::string path = fixture("oracle.gguf");
    kavio_LlmCreateInput named_input = create_input(path);
    named_input.device = "CPU";
    kavio_LLM* named = nullptr;
    ASSERT_EQ(create(named_input, &named), KAVIO_OK);
    for (kavio_LLM* handle : {automatic, named}) {
        kavio_LlmRuntimeStats stats{};
        ASSERT_EQ(kavio_llm_get_runtime_stats(handle, &stats), KAVIO_OK);
        ASSERT_NE(stats.device, nullptr);
        // With a description of "X" both handles must report "X (CPU)", whether the device was
        // chosen automatically or by name.
        EXPECT_EQ(std::string(stats.device), cpu_description + " (CPU)");
    }
}

}  // namespace
}  // namespace llama_e2e
