// Calls from several threads: no runtime lock is held while a backend runs,
// so calls on different handles, calls on one handle, and model loads all
// reach their backends at the same time. Each scripted operation waits at a
// meeting point that only the expected number of concurrent calls can
// release; a serialised runtime makes the waits time out and the test fail.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "entry_fixture.hpp"

namespace kavio_test {
namespace {

bool collect(const char* piece, void* user_data) {
    static_cast<std::string*>(user_data)->append(piece);
    return true;
}

int stream_llm(kavio_LLM* handle, std::string* received) {
    const kavio_LlmGenerateInput in{"Hi", nullptr, &collect, received, nullptr, 0};
    kavio_LlmGenerateOutput out{};
    const int status = kavio_llm_generate(handle, &in, &out);
    kavio_free(out.text);
    return status;
}

int stream_vlm(kavio_VLM* handle, std::string* received) {
    const kavio_VlmGenerateInput in{"Hi", nullptr, &collect, received};
    kavio_VlmGenerateOutput out{};
    const int status = kavio_vlm_generate(handle, &in, &out);
    kavio_free(out.text);
    return status;
}

int encode(kavio_Embedding* handle) {
    const int64_t ids[2] = {1, 2};
    kavio_EmbeddingEncodeInput in{};
    in.input_ids = ids;
    in.batch_size = 1;
    in.seq_len = 2;
    kavio_EmbeddingEncodeOutput out{};
    const int status = kavio_embedding_encode(handle, &in, &out);
    kavio_free(out.embeddings);
    return status;
}

// Runs each call on a thread of its own, all meeting inside their backends
// (a serialised runtime makes the meeting time out); the calls' statuses.
std::vector<int> run_together(const std::vector<std::function<int()>>& calls) {
    Rendezvous meeting(static_cast<int>(calls.size()));
    script().rendezvous = &meeting;
    std::vector<int> statuses(calls.size(), -1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < calls.size(); ++i) threads.emplace_back([&, i] { statuses[i] = calls[i](); });
    for (std::thread& thread : threads) thread.join();
    script().rendezvous = nullptr;
    return statuses;
}

class Concurrency : public EntryPointTest {
protected:
    void SetUp() override {
        EntryPointTest::SetUp();
        script().generation.pieces = {"ab\xE2\x82", "\xAC", "!"};
    }
};

TEST_F(Concurrency, GenerationsOnTwoHandlesOverlap) {
    kavio_LLM* first = open_llm();
    kavio_LLM* second = open_llm();
    std::string got_first, got_second;
    const std::vector<int> statuses =
        run_together({[&] { return stream_llm(first, &got_first); }, [&] { return stream_llm(second, &got_second); }});

    EXPECT_EQ(missed_meetings(), 0);
    EXPECT_EQ(statuses, (std::vector<int>{KAVIO_OK, KAVIO_OK}));
    EXPECT_EQ(got_first, "ab\xE2\x82\xAC!");
    EXPECT_EQ(got_second, "ab\xE2\x82\xAC!");
}

TEST_F(Concurrency, TwoCallsOnOneHandleReachTheBackendTogether) {
    kavio_VLM* shared = open_vlm();
    std::string got_first, got_second;
    const std::vector<int> statuses =
        run_together({[&] { return stream_vlm(shared, &got_first); }, [&] { return stream_vlm(shared, &got_second); }});

    EXPECT_EQ(missed_meetings(), 0);
    EXPECT_EQ(statuses, (std::vector<int>{KAVIO_OK, KAVIO_OK}));
    // Each call kept its own joiner.
    EXPECT_EQ(got_first, "ab\xE2\x82\xAC!");
    EXPECT_EQ(got_second, "ab\xE2\x82\xAC!");
}

TEST_F(Concurrency, CallsOfEveryKindOverlap) {
    kavio_LLM* llm = open_llm();
    kavio_VLM* vlm = open_vlm();
    kavio_Embedding* embedding = open_embedding();
    std::string got_llm, got_vlm;
    const std::vector<int> statuses = run_together({[&] { return stream_llm(llm, &got_llm); },
                                                    [&] { return stream_vlm(vlm, &got_vlm); },
                                                    [&] { return encode(embedding); }});

    EXPECT_EQ(missed_meetings(), 0);
    EXPECT_EQ(statuses, (std::vector<int>{KAVIO_OK, KAVIO_OK, KAVIO_OK}));
}

TEST_F(Concurrency, ModelLoadsOverlap) {
    script().meet_in_create = true;
    kavio_LLM* llm = nullptr;
    kavio_Embedding* embedding = nullptr;
    const std::vector<int> statuses = run_together({[&] {
                                                        const kavio_LlmCreateInput in = llm_create_input();
                                                        return kavio_llm_create(&in, &llm);
                                                    },
                                                    [&] {
                                                        const kavio_EmbeddingCreateInput in = embedding_create_input();
                                                        return kavio_embedding_create(&in, &embedding);
                                                    }});

    EXPECT_EQ(missed_meetings(), 0);
    EXPECT_EQ(statuses, (std::vector<int>{KAVIO_OK, KAVIO_OK}));
    EXPECT_NE(llm, nullptr);
    EXPECT_NE(embedding, nullptr);
    EXPECT_EQ(kavio_llm_destroy(llm), KAVIO_OK);
    EXPECT_EQ(kavio_embedding_destroy(embedding), KAVIO_OK);
}

// kavio_deinit while another thread is inside a create (which the contract
// forbids, but one wrong host must not crash the process): refused, and the
// plugin stays for the handle the create makes.
TEST_F(Concurrency, DeinitDuringACreateIsRefused) {
    std::string root = (std::filesystem::temp_directory_path() / "kavio_entry_root_XXXXXX").string();
    ASSERT_NE(mkdtemp(root.data()), nullptr);
    setenv("KAVIO_PLUGIN_PATH", root.c_str(), 1);
    ASSERT_EQ(kavio_init(), KAVIO_OK) << last_error();
    Rendezvous meeting(2);
    script().rendezvous = &meeting;
    script().meet_in_create = true;

    kavio_LLM* llm = nullptr;
    int created = -1;
    std::thread creator([&] {
        const kavio_LlmCreateInput in = llm_create_input();
        created = kavio_llm_create(&in, &llm);
    });
    // Deinit only once the create is inside the backend.
    for (int i = 0; i < 2000 && recorded_calls().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int deinit_status = kavio_deinit();
    const std::string error = last_error();
    meeting.arrive_and_wait(script().patience);
    creator.join();

    EXPECT_EQ(missed_meetings(), 0);
    EXPECT_EQ(deinit_status, KAVIO_ERROR_BUSY);
    EXPECT_EQ(error,
              "runtime.deinit: cannot deinit while plugin 'scripted' is in use by 1 model "
              "handle(s), open or being created");
    ASSERT_EQ(created, KAVIO_OK);
    script().rendezvous = nullptr;
    EXPECT_EQ(kavio_llm_reset(llm), KAVIO_OK);
    EXPECT_EQ(kavio_llm_destroy(llm), KAVIO_OK);
    EXPECT_EQ(kavio_deinit(), KAVIO_OK);  // unloads the test plugins; SetUp registers them again
    unsetenv("KAVIO_PLUGIN_PATH");
    std::filesystem::remove(root);
}

// Many threads creating, using and destroying handles at once, each keeping
// its own last error.
TEST_F(Concurrency, HandlesComeAndGoWhileOthersRun) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&failures, t] {
            for (int round = 0; round < kRounds; ++round) {
                const kavio_LlmCreateInput llm_in = llm_create_input();
                const kavio_EmbeddingCreateInput embedding_in = embedding_create_input();
                kavio_LLM* llm = nullptr;
                kavio_Embedding* embedding = nullptr;
                std::string got;
                bool ok = kavio_llm_create(&llm_in, &llm) == KAVIO_OK &&
                          kavio_embedding_create(&embedding_in, &embedding) == KAVIO_OK &&
                          stream_llm(llm, &got) == KAVIO_OK && got == "ab\xE2\x82\xAC!" &&
                          encode(embedding) == KAVIO_OK;
                // A failure on this thread leaves this thread's text only.
                if (t % 2 == 0) {
                    ok = ok && kavio_vlm_reset(nullptr) == KAVIO_ERROR_NOT_INITIALIZED &&
                         std::string(kavio_last_error_message()) == "vlm.reset: handle is NULL";
                } else {
                    ok = ok && kavio_llm_destroy(llm) == KAVIO_OK &&
                         kavio_llm_reset(llm) == KAVIO_ERROR_INVALID_ARGUMENT &&
                         std::string(kavio_last_error_message()) ==
                             "llm.reset: handle is stale, destroyed, or of the wrong model kind";
                    llm = nullptr;
                }
                if (llm != nullptr) ok = kavio_llm_destroy(llm) == KAVIO_OK && ok;
                ok = kavio_embedding_destroy(embedding) == KAVIO_OK && ok;
                if (!ok) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(backends_created(), kThreads * kRounds * 2);
    EXPECT_EQ(backends_destroyed(), kThreads * kRounds * 2);
}

}  // namespace
}  // namespace kavio_test
