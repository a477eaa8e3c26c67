// The log line builder: source paths trimmed at the source root, record
// pointers printed as addresses; the error capture that call frames read.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "build_config.hpp"
#include "error_capture.hpp"
#include "kavio/logging.hpp"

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

    // A NULL hook means nothing is delivered.
    g_last = "untouched";
    kavio_log = nullptr;
    kavio::logging::emit(KAVIO_LOG_ERROR, "f", 1, "fn", "x");
    EXPECT_EQ(g_last, "untouched");
    kavio_set_log(nullptr);
}

// The first error message logged on the capture's own thread is kept,
// whether the log is listening or silenced by either means; a capture
// opened inside another hides it until it closes.
TEST(ErrorCapture, KeepsTheFirstErrorMessageOfItsThread) {
    struct Mode {
        const char* name;
        kavio_LogFn hook;
        kavio_LogLevel level;
    };
    const Mode modes[] = {
        {"listening", capture, KAVIO_LOG_TRACE},
        {"NULL hook", nullptr, KAVIO_LOG_TRACE},
        {"threshold above error", capture, static_cast<kavio_LogLevel>(KAVIO_LOG_ERROR + 1)},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        kavio_log = mode.hook;
        kavio_log_level = mode.level;
        kavio::ErrorCapture outer;
        KAVIO_WARN("only a warning");
        std::thread([] { KAVIO_ERROR("another thread"); }).join();
        KAVIO_ERROR("first {}", 1);
        {
            kavio::ErrorCapture inner;
            KAVIO_ERROR("inner");
            EXPECT_EQ(inner.first(), "inner");
        }
        KAVIO_ERROR("second");
        EXPECT_EQ(outer.first(), "first 1");
    }
    kavio_log_level = KAVIO_LOG_TRACE;
    kavio_set_log(nullptr);
    KAVIO_ERROR("no capture open");  // ignored, no crash
}

TEST(ErrorCapture, LongMessageIsCutOnACharacterBoundary) {
    const std::string head(kavio::kCapturedErrorBytes - 1, 'x');
    kavio::ErrorCapture cut;
    cut.offer((head + "\xE2\x82\xAC and more").c_str());  // the euro sign straddles the limit
    EXPECT_EQ(cut.first(), head);
    kavio::ErrorCapture fits;
    fits.offer(head.c_str());
    EXPECT_EQ(fits.first(), head);
}

}  // namespace
