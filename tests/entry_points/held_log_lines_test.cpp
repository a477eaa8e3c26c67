// Log lines made during a call reach the hook when the call returns, on the
// calling thread and in the order they were made, also those of calls made
// from its callbacks; lines made outside any call go at once. The lines held
// for one call are bounded, and a hook that makes a call for every line it
// gets comes to an end at that bound (before, it recursed until the stack
// ran out).
#include <string>
#include <thread>
#include <vector>

#include "entry_fixture.hpp"

namespace kavio_test {
namespace {

struct Received {
    kavio_LogLevel level;
    std::string line;
    std::thread::id thread;
};

std::vector<Received> g_received;  // the tests below log from one thread at a time

void record(kavio_LogLevel level, const char* line) {
    g_received.push_back({level, line, std::this_thread::get_id()});
}

std::size_t count_of(const std::string& line) {
    std::size_t count = 0;
    for (const Received& r : g_received) count += r.line == line ? 1 : 0;
    return count;
}

class HeldLogLines : public EntryPointTest {
protected:
    void SetUp() override {
        EntryPointTest::SetUp();
        g_received.clear();
        kavio_set_log(&record);
        kavio_log_level = KAVIO_LOG_TRACE;
    }
};

// Runs action on the first piece.
struct FirstPiece {
    std::function<void()> action;
    bool done = false;

    static bool call(const char*, void* self) {
        auto& state = *static_cast<FirstPiece*>(self);
        if (!state.done) {
            state.done = true;
            state.action();
        }
        return true;
    }
};

int generate(kavio_LLM* handle, FirstPiece* stream) {
    const kavio_LlmGenerateInput in{"Hi", nullptr, &FirstPiece::call, stream, nullptr, 0};
    kavio_LlmGenerateOutput out{};
    const int status = kavio_llm_generate(handle, &in, &out);
    kavio_free(out.text);
    return status;
}

TEST_F(HeldLogLines, ReachTheHookAfterTheCallInTheOrderMade) {
    script().generation.pieces = {"a"};
    kavio_LLM* handle = open_llm();
    kavio_LLM* other = open_llm();
    std::size_t seen_inside = 0;
    FirstPiece stream{[&] {
        kavio_log_line(KAVIO_LOG_INFO, "first");
        kavio_llm_reset(nullptr);  // logs its trace line, fails with a text
        kavio_log_line(KAVIO_LOG_WARN, "second");
        kavio_llm_reset(other);
        seen_inside = g_received.size();
    }};
    g_received.clear();
    ASSERT_EQ(generate(handle, &stream), KAVIO_OK);
    // Only the outer call's own trace line, made before its frame opened,
    // came during the call.
    EXPECT_EQ(seen_inside, 1u);
    std::vector<std::string> lines;
    for (const Received& r : g_received) {
        lines.push_back(r.line);
        EXPECT_EQ(r.thread, std::this_thread::get_id());
    }
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "first");
    EXPECT_NE(lines[2].find("] llm.reset"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], "second");
    EXPECT_NE(lines[4].find("] llm.reset"), std::string::npos) << lines[4];

    // Outside any call a line goes to the hook at once.
    g_received.clear();
    kavio_log_line(KAVIO_LOG_INFO, "now");
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].line, "now");
}

TEST_F(HeldLogLines, PastTheLimitAreDroppedAndCounted) {
    script().generation.pieces = {"a"};
    kavio_LLM* handle = open_llm();
    const int extra = 100;
    FirstPiece stream{[&] {
        for (int i = 0; i < 8192 + extra; ++i) kavio_log_line(i == 8200 ? KAVIO_LOG_ERROR : KAVIO_LOG_DEBUG, "x");
    }};
    ASSERT_EQ(generate(handle, &stream), KAVIO_OK);
    ASSERT_GE(g_received.size(), 2u);
    const Received& note = g_received.back();
    // The first 8192 lines made during the call, then the note.
    EXPECT_EQ(count_of("x"), 8192u);
    EXPECT_NE(note.line.find(std::to_string(extra) + " log line(s) made during a call were dropped"),
              std::string::npos)
        << note.line;
    EXPECT_EQ(note.level, KAVIO_LOG_ERROR);  // the highest level dropped
}

// A hook that makes a call for every line it gets, each call making a line.
kavio_LLM* g_handle = nullptr;
int g_hook_calls = 0;

void calling_hook(kavio_LogLevel, const char*) {
    ++g_hook_calls;
    kavio_llm_reset(g_handle);
}

TEST_F(HeldLogLines, AHookThatCallsForEveryLineComesToAnEnd) {
    g_handle = open_llm();
    g_hook_calls = 0;
    kavio_set_log(&calling_hook);
    EXPECT_EQ(kavio_llm_reset(g_handle), KAVIO_OK);
    kavio_set_log(&record);
    // The reset's own line and the lines of the hook's calls up to the limit,
    // then the note (whose call's line is dropped).
    EXPECT_GT(g_hook_calls, 8192);
    EXPECT_LE(g_hook_calls, 8192 + 2);
}

}  // namespace
}  // namespace kavio_test
