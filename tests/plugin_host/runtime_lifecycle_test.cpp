// kavio_init and kavio_deinit around real plugin files, and the plugin root
// the runtime falls back to.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "plugin_host_test.hpp"

namespace plugin_host {
namespace {

namespace fs = std::filesystem;

using PluginHostLifecycle = PluginHostTest;

// Sets a last-error text that the refused calls below must replace.
std::string set_some_last_error() {
    uint32_t modalities = 0;
    kavio_get_plugin_modalities(nullptr, &modalities);
    return kavio_last_error_message();
}

TEST_F(PluginHostLifecycle, SecondInitAndSecondDeinitAreRefused) {
    init_with_root();
    set_some_last_error();
    EXPECT_EQ(kavio_init(), KAVIO_ERROR_ALREADY_INITIALIZED);
    EXPECT_STREQ(kavio_last_error_message(), "runtime.init: the runtime is already initialized");
    EXPECT_EQ(count_message("starting kavio runtime"), 1);

    EXPECT_EQ(kavio_deinit(), KAVIO_OK);
    set_some_last_error();
    EXPECT_EQ(kavio_deinit(), KAVIO_ERROR_NOT_INITIALIZED);
    EXPECT_STREQ(kavio_last_error_message(), "runtime.deinit: the runtime is not initialized");
}

TEST_F(PluginHostLifecycle, DeinitBeforeInitIsLoggedAndRefused) {
    EXPECT_EQ(kavio_deinit(), KAVIO_ERROR_NOT_INITIALIZED);
    EXPECT_TRUE(has_message(KAVIO_LOG_DEBUG, "stopping kavio runtime"));
}

TEST_F(PluginHostLifecycle, DeinitWaitsForOpenHandles) {
    root.add("a", "libkavio_plugin_a.so");
    init_with_root();
    kavio_LLM* handle = nullptr;
    ASSERT_EQ(create_llm("a", &handle), KAVIO_OK);
    set_some_last_error();

    EXPECT_EQ(kavio_deinit(), KAVIO_ERROR_BUSY);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, "cannot deinit while 1 model handle(s) remain open"));
    EXPECT_STREQ(kavio_last_error_message(),
                 "runtime.deinit: cannot deinit while 1 model handle(s) remain open");
    EXPECT_EQ(count_message("a: destroy package"), 0);
    // Still initialised, plugin still loaded, handle still usable.
    EXPECT_EQ(kavio_init(), KAVIO_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(kavio_llm_reset(handle), KAVIO_OK);

    ASSERT_EQ(kavio_llm_destroy(handle), KAVIO_OK);
    EXPECT_EQ(kavio_deinit(), KAVIO_OK);
    EXPECT_EQ(count_message("a: destroy llm"), 1);
    EXPECT_EQ(count_message("a: destroy package"), 1);
}

TEST_F(PluginHostLifecycle, InitAfterDeinitScansAgain) {
    const std::filesystem::path a = root.add("a", "libkavio_plugin_a.so");
    init_with_root();
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"a"});
    EXPECT_TRUE(file_is_loaded(a));
    ASSERT_EQ(kavio_deinit(), KAVIO_OK);
    EXPECT_TRUE(listed_ids().empty());
    EXPECT_FALSE(file_is_loaded(a));

    root.add("b", "libkavio_plugin_b.so");
    ASSERT_EQ(kavio_init(), KAVIO_OK);
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"a", "b"}));
    EXPECT_STREQ(kavio_get_plugin_version("b"), "version of b");
}

// The directory that holds libkavio, as the dynamic linker found it.
fs::path library_directory() { return fs::canonical(PLUGIN_HOST_KAVIO_FILE).parent_path(); }

class PluginHostDefaultRoot : public PluginHostTest, public ::testing::WithParamInterface<bool> {};

// KAVIO_PLUGIN_PATH unset, or set to an empty text.
TEST_P(PluginHostDefaultRoot, IsTheLibraryDirectoryAndGetsExported) {
    if (GetParam()) setenv("KAVIO_PLUGIN_PATH", "", 1);
    ASSERT_EQ(kavio_init(), KAVIO_OK) << kavio_last_error_message();
    const char* exported = getenv("KAVIO_PLUGIN_PATH");
    ASSERT_NE(exported, nullptr);
    EXPECT_EQ(fs::path(exported), library_directory());
    EXPECT_TRUE(has_message(KAVIO_LOG_TRACE, "plugin root from shared library location: " +
                                                 library_directory().string()));
}

INSTANTIATE_TEST_SUITE_P(Environment, PluginHostDefaultRoot, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Empty" : "Unset");
                         });

TEST_F(PluginHostLifecycle, ConfiguredRootIsUsedAsGiven) {
    init_with_root();
    EXPECT_EQ(std::string(getenv("KAVIO_PLUGIN_PATH")), root.path().string());
    EXPECT_TRUE(has_message(KAVIO_LOG_TRACE,
                            "plugin root from KAVIO_PLUGIN_PATH: " + root.path().string()));
}

// Runs a command and returns its standard output; fails the test unless the
// command exits with status 0.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "popen failed: " << command;
        return output;
    }
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " -> " << status;
    return output;
}

// A fresh process loads libkavio through a symbolic link in another
// directory: the root is where the link points, not where the link is.
TEST_F(PluginHostLifecycle, DefaultRootFollowsALinkedLibrary) {
    const fs::path link = root.outside() / "libkavio.so";
    fs::create_symlink(fs::canonical(PLUGIN_HOST_KAVIO_FILE), link);
    const std::string printed =
        run(std::string("'") + PLUGIN_HOST_ROOT_PROBE + "' '" + link.string() + "'");
    EXPECT_EQ(fs::path(printed), library_directory());
}

}  // namespace
}  // namespace plugin_host
