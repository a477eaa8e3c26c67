// Linked into the test programs that run the plugin: before the program
// exits, waits (at most 5 s) until the threads its tests started have ended.
// A handle's compute thread is joined when the handle goes, but the OpenMP
// workers of its team are detached and end just after it; LeakSanitizer's
// check at exit stops every thread and reads its stack, and a thread still on
// its way out can crash that check ("Tracer caught signal 11") in the
// sanitizer runtime of this toolchain, failing a test that passed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <system_error>
#include <thread>

namespace {

size_t thread_count() {
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    return count;
}

class ThreadSettling : public ::testing::Environment {
public:
    void SetUp() override { baseline_ = thread_count(); }
    void TearDown() override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (thread_count() > baseline_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    size_t baseline_ = 1;
};

[[maybe_unused]] ::testing::Environment* const settling =
    ::testing::AddGlobalTestEnvironment(new ThreadSettling);

}  // namespace
