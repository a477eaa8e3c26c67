// A handle computes on a thread of its own whichever host thread calls it: a
// handle created on one thread serves another with the same results, its
// callbacks and llama.cpp's log lines reach the calling thread, and a forked
// child runs inference on a handle its parent computed with.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bounded_child.hpp"
#include "embedding_session.hpp"
#include "media_files.hpp"
#include "oracle_chain.hpp"
#include "vlm_session.hpp"

namespace llama_e2e {
namespace {

using ComputeThreads = VlmSession;

// Threads of this process named as the plugin names its compute threads.
int compute_threads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "kavio compute") ++count;
    }
    return count;
}

// The threads the token callback ran on.
struct CallbackThreads {
    std::mutex mutex;
    std::set<std::thread::id> seen;
};

bool note_thread(const char*, void* user_data) {
    auto* threads = static_cast<CallbackThreads*>(user_data);
    std::lock_guard<std::mutex> lock(threads->mutex);
    threads->seen.insert(std::this_thread::get_id());
    return true;
}

TEST_F(ComputeThreads, AHandleCreatedOnOneThreadServesAnotherAlike) {
    kavio_LLM* llm = nullptr;
    kavio_VLM* vlm = nullptr;
    kavio_Embedding* embedding = nullptr;
    std::vector<Vector> vectors_at_home;
    const std::string image = media("image.bmp");
    write_bmp(image, 20, 12);
    VlmRequest with_image;
    with_image.prompt = "<__media__>Hello";
    with_image.images = {image};
    std::string vlm_at_home;
    const std::vector<Row> rows = {{fx::kWpClsId, fx::kWpCat, fx::kWpSepId}, {fx::kWpClsId, fx::kWpSepId}};

    std::thread creating([&] {
        llm = load("oracle.gguf");
        vlm = load_vlm("mmproj_vision.gguf");
        const kavio_EmbeddingCreateInput input = embedding_input("bert_mean.gguf");
        ASSERT_EQ(kavio_embedding_create(&input, &embedding), KAVIO_OK) << captured_text();
        vectors_at_home = vectors_of(embedding, rows);
        vlm_at_home = vlm_generate(vlm, with_image).text;
    });
    creating.join();
    ASSERT_NE(llm, nullptr);
    ASSERT_NE(vlm, nullptr);
    ASSERT_NE(embedding, nullptr);
    EXPECT_EQ(vlm_at_home, fx::kContinuationAfterHello);

    CallbackThreads callbacks;
    std::thread::id caller;
    std::string text;
    int32_t status = KAVIO_ERROR_UNKNOWN;
    std::thread using_them([&] {
        caller = std::this_thread::get_id();
        kavio_LlmGenerateInput input{};
        input.prompt = "Hello";
        input.on_token = note_thread;
        input.user_data = &callbacks;
        kavio_LlmGenerateOutput output{};
        status = kavio_llm_generate(llm, &input, &output);
        if (status == KAVIO_OK) text = output.text;
        kavio_free(output.text);
        EXPECT_EQ(vlm_generate(vlm, with_image).text, fx::kContinuationAfterHello);
        EXPECT_EQ(vectors_of(embedding, rows), vectors_at_home);
    });
    using_them.join();
    ASSERT_EQ(status, KAVIO_OK) << captured_text();
    EXPECT_EQ(text, fx::kContinuationAfterHello);
    EXPECT_EQ(callbacks.seen, std::set<std::thread::id>{caller});
    // The handles computed on threads of their own (each ends after a while idle).
    EXPECT_GE(compute_threads(), 1);
    kavio_embedding_destroy(embedding);
}

// llama.cpp's lines and the threads they reached the host's hook on.
struct SeenLines {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::thread::id>> lines;
    kavio_LogFn forward = nullptr;
};
SeenLines* seen_lines = nullptr;

void note_line(kavio_LogLevel level, const char* line) {
    {
        std::lock_guard<std::mutex> lock(seen_lines->mutex);
        if (std::string(line).find("llama.cpp: ") != std::string::npos) {
            seen_lines->lines.emplace_back(line, std::this_thread::get_id());
        }
    }
    if (seen_lines->forward != nullptr) seen_lines->forward(level, line);
}

TEST_F(ComputeThreads, LlamaCppLinesOfAFailedComputationExplainTheCallOnItsThread) {
    kavio_LLM* handle = load("random.gguf");
    ASSERT_NE(handle, nullptr);
    Request request;
    request.tokens = {1, 266, 271, 275};
    request.max_tokens = 8;
    ASSERT_EQ(generate(handle, request).status, KAVIO_OK);
    const std::string path = temp_path("cut.session");
    const kavio_KvCacheSaveInput save{path.c_str()};
    ASSERT_EQ(kavio_llm_save_kv_cache(handle, &save, nullptr), KAVIO_OK) << captured_text();
    std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);  // the state cut in the middle

    SeenLines seen;
    seen.forward = kavio_log;
    seen_lines = &seen;
    kavio_log = note_line;
    std::thread::id caller;
    int32_t status = KAVIO_OK;
    std::string error;
    std::thread loading([&] {
        caller = std::this_thread::get_id();
        const kavio_KvCacheLoadInput load{path.c_str()};
        status = kavio_llm_load_kv_cache(handle, &load, nullptr);
        error = kavio_last_error_message();
    });
    loading.join();
    kavio_log = seen.forward;
    seen_lines = nullptr;

    EXPECT_EQ(status, KAVIO_ERROR_INVALID_MODEL_FORMAT);
    // llama.cpp's own complaint, written on the compute thread, is the first
    // error line of the call on the thread that made it.
    EXPECT_EQ(error.rfind("llm.load_kv_cache: llama.cpp: state_set_data: error loading state", 0), 0u)
        << error;
    ASSERT_FALSE(seen.lines.empty());
    for (const auto& [line, thread] : seen.lines) EXPECT_EQ(thread, caller) << line;
}

TEST_F(ComputeThreads, AForkedChildRunsInferenceOnAHandleItsParentUsed) {
    kavio_LLM* handle = load("oracle.gguf");
    ASSERT_NE(handle, nullptr);
    Request request;
    request.prompt = "Hello";
    ASSERT_EQ(generate(handle, request).text, fx::kContinuationAfterHello);
    ASSERT_EQ(kavio_llm_reset(handle), KAVIO_OK);

    ChildLimits limits;
    limits.seconds = 30;
    const ChildRun run = run_in_child([&] { return generate(handle, request).text; }, limits);
    ASSERT_TRUE(run.finished) << run.ending;
    EXPECT_EQ(run.output, fx::kContinuationAfterHello);
}

}  // namespace
}  // namespace llama_e2e
