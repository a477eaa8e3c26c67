// The log line builder: source paths trimmed at the source root, record
// pointers printed as addresses.
#include <gtest/gtest.h>

#include <string>

#include "build_config.hpp"
#include "logging.hpp"

namespace {

std::string g_last;
void capture(kavio_LogLevel, const char* line) { g_last = line; }

TEST(LogLine, PathsUnderTheSourceRootAreShownRelative) {
    const std::string root = kavio::build_config::kSourceRoot;
    EXPECT_STREQ(kavio::logging::shown_path((root + "/src/llm.cpp").c_str()), "src/llm.cpp");
    EXPECT_STREQ(kavio::logging::shown_path(("/elsewhere" + root + "/plugins/x/src/a.cpp").c_str()),
                 "plugins/x/src/a.cpp");
    EXPECT_STREQ(kavio::logging::shown_path("/usr/include/thing.h"), "/usr/include/thing.h");
}

TEST(LogLine, FormatAndRecordPointers) {
    kavio_set_log(capture);
    const kavio_LlmCreateInput* none = nullptr;
    kavio::logging::emit(KAVIO_LOG_INFO, "/tmp/outside.cpp", 12, "fn", "got {}",
                         kavio::logging::record(none));
    EXPECT_EQ(g_last, "[/tmp/outside.cpp:12:fn] got nullptr");
    kavio_LlmCreateInput input{};
    kavio::logging::emit(KAVIO_LOG_INFO, "/tmp/outside.cpp", 1, "fn", "{}",
                         kavio::logging::record(&input));
    EXPECT_EQ(g_last, "[/tmp/outside.cpp:1:fn] " + fmt::format("{}", fmt::ptr(&input)));
    EXPECT_EQ(g_last.find("[/tmp/outside.cpp:1:fn] 0x"), 0u);

    // A NULL hook means nothing is formatted or delivered.
    g_last = "untouched";
    kavio_log = nullptr;
    kavio::logging::emit(KAVIO_LOG_ERROR, "f", 1, "fn", "x");
    EXPECT_EQ(g_last, "untouched");
    kavio_set_log(nullptr);
}

}  // namespace
