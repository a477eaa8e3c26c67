// Handles generate in parallel; calls on one handle wait for each other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "plugin_session.hpp"

namespace llama_e2e {
namespace {

using HandleConcurrency = PluginSession;

// Only the third token varies, so the two handles get prompts of equal length but different
// content.
Request numbered_request(int32_t token) {
    Request request;
    request.tokens = {1, 266, token, 275};
    request.max_tokens = 40;
    return request;
}

TEST_F(HandleConcurrency, ParallelHandlesGiveTheSequentialResults) {
    kavio_LLM* a = load("random.gguf");
    kavio_LLM* b = load("random.gguf");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const Generation expected_a = generate(a, numbered_request(271));
    const Generation expected_b = generate(b, numbered_request(284));
    ASSERT_EQ(expected_a.status, KAVIO_OK);
    ASSERT_EQ(expected_b.status, KAVIO_OK);
    // Both handles go back to a fresh state, so the parallel runs start where the sequential ones
    // did.
    ASSERT_EQ(kavio_llm_reset(a), KAVIO_OK);
    ASSERT_EQ(kavio_llm_reset(b), KAVIO_OK);

    Generation parallel_a;
    Generation parallel_b;
    // Each thread writes only its own Generation, and the main thread reads them after both joins.
    // The assertions also have to wait for the joins, because returning early with a joinable
    // thread ends the process.
    std::thread ta([&] { parallel_a = generate(a, numbered_request(271)); });
    std::thread tb([&] { parallel_b = generate(b, numbered_request(284)); });
    ta.join();
    tb.join();
    ASSERT_EQ(parallel_a.status, KAVIO_OK);
    ASSERT_EQ(parallel_b.status, KAVIO_OK);
    EXPECT_EQ(parallel_a.text, expected_a.text);
    EXPECT_EQ(parallel_b.text, expected_b.text);
}

// A token callback that holds the generation until released.
struct Gate {
    // Guards both flags; changed is notified after either one turns true.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};

// Reports its arrival, then sleeps with the mutex released so that the test can take it. Since
// released stays true, later pieces pass straight through.
bool wait_at_gate(const char*, void* user_data) {
    auto* gate = static_cast<Gate*>(user_data);
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->entered = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [gate] { return gate->released; });
    return true;
}

TEST_F(HandleConcurrency, CallOnABusyHandleWaitsForTheGeneration) {
    kavio_LLM* handle = load("oracle.gguf");
    ASSERT_NE(handle, nullptr);
    Gate gate;
    // These two are atomic because the test reads them while the threads still run; the plain
    // statuses are read only after the joins.
    std::atomic<bool> generation_done{false};
    std::atomic<bool> stats_done{false};
    int32_t generate_status = KAVIO_ERROR_UNKNOWN;
    int32_t stats_status = KAVIO_ERROR_UNKNOWN;

    std::thread generating([&] {
        kavio_LlmGenerateInput input{};
        input.prompt = "Hello";
        input.on_token = wait_at_gate;
        input.user_data = &gate;
        kavio_LlmGenerateOutput output{};
        generate_status = kavio_llm_generate(handle, &input, &output);
        kavio_free(output.text);
        generation_done = true;
    });
    bool entered = false;
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        // The predicate also covers a callback that arrived before this wait began. After 30
        // seconds without one, entered stays false.
        entered = gate.changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate.entered; });
    }
    // This must not be a fatal assertion, since a return here would destroy a thread that is still
    // joinable.
    EXPECT_TRUE(entered) << "the callback was never called";
    std::thread asking([&] {
        kavio_LlmRuntimeStats stats{};
        stats_status = kavio_llm_get_runtime_stats(handle, &stats);
        stats_done = true;
    });
    // Gives the statistics call time to finish if it did not wait; the generation itself cannot
    // end before the gate opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(stats_done) << "the statistics call did not wait for the generation";
    EXPECT_FALSE(generation_done);
    {
        // Setting the flag under the mutex keeps the change from falling between the callback's
        // check and its sleep, where the notification would be lost.
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.released = true;
    }
    gate.changed.notify_all();
    generating.join();
    asking.join();
    EXPECT_EQ(generate_status, KAVIO_OK);
    EXPECT_EQ(stats_status, KAVIO_OK);
    EXPECT_TRUE(stats_done);
}

}  // namespace
}  // namespace llama_e2e
