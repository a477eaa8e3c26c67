// llama.cpp's own log output reaches the host's hook through the plugin.
#include <gtest/gtest.h>

#include "plugin_session.hpp"

namespace llama_e2e {
namespace {

using LogBridge = PluginSession;

TEST_F(LogBridge, LlamaCppLinesArrivePrefixedAndWithoutLineEnds) {
    ASSERT_NE(load("oracle.gguf"), nullptr);
    // The prefix marks lines the plugin passed on from llama.cpp. An empty result stops the test,
    // since the loop below would otherwise pass without checking a line.
    const std::vector<LogLine> bridged = lines_starting_with("llama.cpp: ");
    ASSERT_FALSE(bridged.empty()) << captured_text();
    for (const LogLine& line : bridged) {
        // Text must follow the prefix, or back() below would look at the prefix's own trailing
        // space.
        ASSERT_GT(line.message.size(), std::string("llama.cpp: ").size());
        EXPECT_NE(line.message.back(), '\n') << line.message;
        EXPECT_NE(line.message.back(), '\r') << line.message;
        // llama.cpp's info output is never shown at the runtime's info level.
        EXPECT_NE(line.level, KAVIO_LOG_INFO) << line.message;
    }
    // An info line of llama.cpp arrives at debug level.
    bool context_size_line = false;
    // The space after n_ctx keeps out longer names such as n_ctx_seq. Only the end of the line is
    // compared, so padding before the equals sign doesn't matter, and the size check keeps the
    // subtraction from wrapping on a short line.
    for (const LogLine& line : lines_starting_with("llama.cpp: llama_context: n_ctx ")) {
        const std::string end = "= 256";
        context_size_line = context_size_line ||
                            (line.level == KAVIO_LOG_DEBUG && line.message.size() > end.size() &&
                             line.message.compare(line.message.size() - end.size(), end.size(), end) == 0);
    }
    EXPECT_TRUE(context_size_line) << captured_text();
}

TEST_F(LogBridge, LlamaCppWarningsArriveAsWarnings) {
    // A context above the trained 256 tokens makes llama.cpp warn.
    ASSERT_NE(load("random.gguf", 512), nullptr);
    EXPECT_TRUE(has_message(KAVIO_LOG_WARN,
                         "llama.cpp: llama_context: n_ctx_seq (512) > n_ctx_train (256) -- possible "
                         "training context overflow"))
        << captured_text();
}

TEST_F(LogBridge, ThresholdFiltersLlamaCppLines) {
    // The threshold goes up before the log is cleared, so what remains afterwards was logged under
    // the new threshold.
    kavio_log_level = KAVIO_LOG_WARN;
    clear_log();
    ASSERT_NE(load("oracle.gguf"), nullptr);
    kavio_log_level = KAVIO_LOG_TRACE;
    for (const LogLine& line : captured_lines()) EXPECT_GE(line.level, KAVIO_LOG_WARN) << line.message;
}

TEST_F(LogBridge, LoadedModelIsAnnouncedWithItsDevice) {
    const std::string path = fixture("oracle.gguf");
    kavio_LLM* handle = load("oracle.gguf");
    ASSERT_NE(handle, nullptr);
    kavio_LlmRuntimeStats stats{};
    ASSERT_EQ(kavio_llm_get_runtime_stats(handle, &stats), KAVIO_OK);
    // Checked before the tail is built below, because a null pointer can't be appended to a
    // std::string.
    ASSERT_NE(stats.device, nullptr);
    const std::vector<LogLine> loaded = lines_starting_with("llama_cpp: loaded ");
    ASSERT_EQ(loaded.size(), 1u) << captured_text();
    EXPECT_EQ(loaded[0].level, KAVIO_LOG_INFO);
    const std::string& message = loaded[0].message;
    // rfind with position 0 can only match at the start, so this is a prefix test. The batch size
    // checked next is left open.
    EXPECT_EQ(message.rfind("llama_cpp: loaded " + path + " [", 0), 0u) << message;
    EXPECT_NE(message.find("], context=256, batch="), std::string::npos) << message;
    // The device, then the attention path chosen for the handle.
    const std::string tail = std::string(", device=") + stats.device + ", flash_attn=";
    EXPECT_NE(message.find(tail), std::string::npos) << message;
}

}  // namespace
}  // namespace llama_e2e
