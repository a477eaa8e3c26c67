// Status messages, the per-thread last error, and the log hook with its
// threshold and default standard-error sink.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kavio/kavio.h"

namespace {

// Checks the library's C interface for its error texts, its last-error message and its logging.
// The log hook receives only a level and a line, so capture collects into a global list that the
// tests then inspect. LogTest sets up the hook, the lowest threshold and a plugin directory before
// each test and undoes the hook and threshold afterwards. Tests clear the list between steps, so
// that its first and last entries belong to the call under test.
struct Line {
    kavio_LogLevel level;
    std::string text;
};
std::vector<Line> g_lines;
// Copies the text, so a stored line does not depend on the library's buffer once the hook returns.
void capture(kavio_LogLevel level, const char* line) { g_lines.push_back({level, line}); }

// Points the plugin root at an empty directory so kavio_init succeeds.
class LogTest : public ::testing::Test {
protected:
    // The environment variable has to be set before a test calls kavio_init. The process id in the
    // directory name keeps parallel test processes apart.
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("kavio-log-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root_);
        setenv("KAVIO_PLUGIN_PATH", root_.c_str(), 1);
        g_lines.clear();
        kavio_log_level = KAVIO_LOG_TRACE;
        kavio_set_log(capture);
    }
    void TearDown() override {
        // The result is ignored, since some tests never initialize the runtime or have already
        // stopped it. This runs before the hook is reset, so with capture installed the shutdown
        // lines go to the list and not to standard error.
        kavio_deinit();
        kavio_set_log(nullptr);
        kavio_log_level = KAVIO_LOG_TRACE;
        std::filesystem::remove_all(root_);
    }
    std::filesystem::path root_;
};

TEST(StatusCodes, EveryCodeHasItsMessage) {
    // The last three rows are not codes: a positive number, -999 just above the range and -1502
    // just past its last entry. They give "Unknown error code", which is a different text from the
    // "Unknown error" of the real code -1000.
    const std::pair<int32_t, const char*> table[] = {
        {0, "Success"},
        {-1000, "Unknown error"},
        {-1001, "Invalid input parameters or handle"},
        {-1002, "Unknown device alias (expected one of: cpu, gpu, npu, hybrid)"},
        {-1003, "Memory allocation failed"},
        {-1004, "File not found or inaccessible"},
        {-1100, "Network failure"},
        {-1007, "Operation cancelled by caller"},
        {-1005, "Library not initialized"},
        {-1006, "Library already initialized"},
        {-1101, "Hub rejected request; authentication required"},
        {-1102, "Model not found on hub"},
        {-1103, "Hub rate limit exceeded"},
        {-1104, "Hub server error"},
        {-1008, "Operation not supported"},
        {-1105, "Manifest parse failed"},
        {-1009, "Parameter not supported by this plugin"},
        {-1010, "Runtime is busy with active model handles"},
        {-1200, "Model loading failed"},
        {-1201, "Invalid model format"},
        {-1210, "Plugin loading failed"},
        {-1211, "Invalid plugin"},
        {-1300, "Tokenization failed"},
        {-1301, "Context length exceeded"},
        {-1310, "Text generation failed"},
        {-1311, "Input prompt too long"},
        {-1400, "Image loading failed"},
        {-1401, "Unsupported image format"},
        {-1410, "Audio loading failed"},
        {-1411, "Unsupported audio format"},
        {-1420, "Multimodal generation failed"},
        {-1500, "Embedding inference failed"},
        {-1501, "Embedding model output is invalid"},
        {1, "Unknown error code"},
        {-999, "Unknown error code"},
        {-1502, "Unknown error code"},
    };
    for (const auto& [code, message] : table) {
        EXPECT_STREQ(kavio_get_error_message(code), message) << code;
    }
}

TEST(StatusCodes, SmallEntryPointsWorkBeforeInit) {
    EXPECT_STREQ(kavio_version(), "v0.0.0");
    kavio_free(nullptr);
    // Memory from plain malloc is accepted, and NULL above is a no-op.
    kavio_free(std::malloc(16));
    EXPECT_STREQ(kavio_last_error_message(), "");
}

TEST(LastError, IsPerThreadAndClearedBySuccessfulCalls) {
    uint32_t modalities = 0;
    ASSERT_EQ(kavio_get_plugin_modalities("missing", &modalities), KAVIO_ERROR_INVALID_PLUGIN);
    // Copied into a string, because later calls on this thread replace the message.
    const std::string text = kavio_last_error_message();
    EXPECT_EQ(text, "runtime.plugin_modalities: no plugin with this id is registered");

    // Starts as "unset" so that an empty result proves the other thread really wrote it. The join
    // comes before the read, so there is no race.
    std::string seen_elsewhere = "unset";
    std::thread([&] { seen_elsewhere = kavio_last_error_message(); }).join();
    EXPECT_EQ(seen_elsewhere, "");

    // A refused argument replaces the earlier text with its own...
    kavio_LlmGenerateInput input{};
    EXPECT_EQ(kavio_llm_generate(nullptr, &input, nullptr), KAVIO_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(kavio_last_error_message(), "llm.generate: output is NULL");
    // ...and a successful call empties it.
    kavio_PluginList list{};
    ASSERT_EQ(kavio_get_plugin_list(&list), KAVIO_OK);
    // The caller owns the returned array and releases it with kavio_free, which must leave the
    // last error empty.
    kavio_free(list.plugin_ids);
    EXPECT_STREQ(kavio_last_error_message(), "");
}

TEST_F(LogTest, LinesCarryTrimmedLocationFunctionAndMessage) {
    ASSERT_EQ(kavio_init(), KAVIO_OK);
    // The line number is matched as any digits, so edits to the source do not break the test. The
    // path must start at src/, with no build directory in front.
    const std::regex start(R"(^\[src/lifecycle\.cpp:[0-9]+:kavio_init\] starting kavio runtime$)");
    bool found = false;
    // Searches all lines, because kavio_init may log others around this one.
    for (const Line& line : g_lines) {
        if (std::regex_match(line.text, start)) {
            found = true;
            EXPECT_EQ(line.level, KAVIO_LOG_DEBUG);
        }
    }
    EXPECT_TRUE(found);

    // Entry points trace the address of their input record.
    g_lines.clear();
    kavio_LlmCreateInput create{};
    create.plugin_id = "absent";
    kavio_LLM* handle = nullptr;
    ASSERT_EQ(kavio_llm_create(&create, &handle), KAVIO_ERROR_INVALID_PLUGIN);
    ASSERT_FALSE(g_lines.empty());
    EXPECT_EQ(g_lines[0].level, KAVIO_LOG_TRACE);
    EXPECT_TRUE(std::regex_match(g_lines[0].text,
                                 std::regex(R"(^\[src/llm\.cpp:[0-9]+:kavio_llm_create\] 0x[0-9a-f]+$)")))
        << g_lines[0].text;
    // Only the first and last lines are pinned; what is logged between them is left open.
    EXPECT_EQ(g_lines.back().level, KAVIO_LOG_ERROR);
    // The "] " in front ties the message to the end of the location prefix.
    EXPECT_NE(g_lines.back().text.find("] llm.create: plugin not found"), std::string::npos);
}

TEST_F(LogTest, ThresholdFiltersBeforeTheHook) {
    kavio_log_level = KAVIO_LOG_INFO;
    ASSERT_EQ(kavio_init(), KAVIO_OK);
    EXPECT_EQ(kavio_get_plugin_version("absent"), nullptr);
    // The one line is the error from the version call: the debug line of kavio_init lies below the
    // threshold and must not reach the hook.
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].level, KAVIO_LOG_ERROR);
    EXPECT_NE(g_lines[0].text.find("cannot read version of 'absent': plugin not registered"),
              std::string::npos);

    g_lines.clear();
    // A threshold above the error level silences errors as well, both from the failing call and
    // during shutdown.
    kavio_log_level = static_cast<kavio_LogLevel>(5);
    EXPECT_EQ(kavio_get_plugin_version("absent"), nullptr);
    EXPECT_EQ(kavio_deinit(), KAVIO_OK);
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(LogTest, DeinitBeforeInitStillLogsItsStart) {
    EXPECT_EQ(kavio_deinit(), KAVIO_ERROR_NOT_INITIALIZED);
    // Just the start line is logged. The failure itself shows in the return code and the last
    // error, not in the log.
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].level, KAVIO_LOG_DEBUG);
    EXPECT_NE(g_lines[0].text.find(":kavio_deinit] stopping kavio runtime"), std::string::npos);
    EXPECT_STREQ(kavio_last_error_message(), "runtime.deinit: the runtime is not initialized");
}

TEST_F(LogTest, DefaultSinkWritesColouredLinesToStandardError) {
    ASSERT_EQ(kavio_set_log(nullptr), KAVIO_OK);  // back to the standard-error sink
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(kavio_init(), KAVIO_OK);
    EXPECT_EQ(kavio_get_plugin_version("absent"), nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Searches within the output, since other lines surround this one. The colour is reset before
    // the newline, so it cannot run on into the next line.
    EXPECT_TRUE(std::regex_search(
        err, std::regex("\x1b\\[34m\\[DEBUG\\] \\[src/lifecycle\\.cpp:[0-9]+:kavio_init\\] "
                        "starting kavio runtime\x1b\\[0m\n")))
        << err;
    EXPECT_NE(err.find("\x1b[90m[TRACE] ["), std::string::npos);
    EXPECT_NE(err.find("\x1b[31m[ERROR] ["), std::string::npos);
    EXPECT_NE(err.find("cannot read version of 'absent': plugin not registered\x1b[0m\n"),
              std::string::npos);

    // A NULL hook silences everything, and the sink itself drops levels above error.
    ::testing::internal::CaptureStderr();
    kavio_log = nullptr;
    // Must neither crash on the NULL hook nor write anything; the exact comparison at the end
    // would show any output.
    EXPECT_EQ(kavio_get_plugin_version("absent"), nullptr);
    // Passing NULL here installs the default sink again, so the variable is callable in the lines
    // below, unlike after the direct assignment above.
    kavio_set_log(nullptr);
    // Calling the hook directly goes past the threshold, so it is the sink's own range check that
    // drops 5 and -1.
    kavio_log(static_cast<kavio_LogLevel>(5), "dropped");
    kavio_log(static_cast<kavio_LogLevel>(-1), "dropped");
    kavio_log(KAVIO_LOG_WARN, "kept");
    kavio_log(KAVIO_LOG_INFO, "info");
    // Level names are padded to five characters, hence the space before WARN and INFO.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "\x1b[33m[ WARN] kept\x1b[0m\n\x1b[32m[ INFO] info\x1b[0m\n");
}

}  // namespace
