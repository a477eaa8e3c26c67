// The forked-child helper the plugin tests rely on to survive hangs, crashes
// and runaway memory: a body that returns hands its text back, every other
// ending is a failure that says how the child ended, and the child's own
// memory is what is measured and bounded.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "bounded_child.hpp"

namespace llama_e2e {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(BoundedChild, SaysHowTheChildEnded) {
    const struct {
        const char* name;
        std::function<std::string()> body;
        ChildLimits limits;
        bool finished;
        std::string output;
        std::string ending;
    } cases[] = {
        {"returns", [] { return std::string("text\n"); }, {}, true, "text\n", ""},
        {"hangs",
         [] {
             for (;;) ::pause();
             return std::string();
         },
         {1}, false, "", "the call did not return within 1 s"},
        {"aborts",
         [] {
             std::abort();
             return std::string();
         },
         {}, false, "", "killed by signal 6 (Aborted)"},
        {"throws", []() -> std::string { throw std::bad_alloc(); }, {}, false, "", "the body threw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildRun run = run_in_child(c.body, c.limits);
        EXPECT_EQ(run.finished, c.finished);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.ending, c.ending);
        EXPECT_GT(run.start_rss, 0u);
    }
}

// Allocates and touches the bytes; "taken" or "refused".
std::string take(uint64_t bytes) {
    std::unique_ptr<char[]> block(new (std::nothrow) char[bytes]);
    if (!block) return "refused";
    std::memset(block.get(), 1, bytes);
    return "taken";
}

TEST(BoundedChild, BoundsAndMeasuresTheChildsMemory) {
    const ChildRun free_run = run_in_child([] { return take(256 * kMiB); });
    ASSERT_TRUE(free_run.finished) << free_run.ending;
    EXPECT_EQ(free_run.output, "taken");
    EXPECT_GE(free_run.peak_rss, free_run.start_rss + 256 * kMiB);

    const ChildRun bounded_run = run_in_child([] { return take(256 * kMiB); }, {60, 64 * kMiB});
    ASSERT_TRUE(bounded_run.finished) << bounded_run.ending;
    EXPECT_EQ(bounded_run.output, "refused");
    EXPECT_LT(bounded_run.peak_rss, bounded_run.start_rss + 64 * kMiB);
}

TEST(BoundedChild, StatusReportsComeBack) {
    const ChildRun run = run_in_child([] { return status_report(KAVIO_ERROR_OUT_OF_MEMORY); });
    EXPECT_EQ(read_report(run).status, KAVIO_ERROR_OUT_OF_MEMORY);
    const ChildRun crashed = run_in_child([]() -> std::string { std::abort(); });
    EXPECT_EQ(read_report(crashed).status, KAVIO_ERROR_UNKNOWN);
}

}  // namespace
}  // namespace llama_e2e
