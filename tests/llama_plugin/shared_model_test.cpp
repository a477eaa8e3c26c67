// Handles opened on one model file with the same load settings share one
// loaded model (and VLM handles one projector): its memory is taken once,
// outputs are those of a handle alone, and it lives until its last handle
// goes, whichever goes first and whatever runs concurrently.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "embedding_session.hpp"
#include "media_files.hpp"
#include "oracle_chain.hpp"
#include "vlm_session.hpp"

namespace llama_e2e {
namespace {

namespace fs = std::filesystem;

// The process's resident memory, from /proc/self/statm.
int64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0;
    int64_t resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// The heavy fixture (about 32 MB of Q4_0 weights) with a small context and
// batch, so that a handle's own memory is small beside its weights.
kavio_LlmCreateInput heavy_input(const std::string& path) {
    kavio_LlmCreateInput input = create_input(path, 128);
    input.n_batch = 32;
    input.n_ubatch = 32;
    return input;
}

Request heavy_request() {
    Request request;
    request.tokens = {1, 300, 301, 302, 303};
    request.max_tokens = 12;
    return request;
}

// Lines saying a create took a model another handle holds.
int model_shares() {
    int count = 0;
    for (const LogLine& line : captured_lines()) {
        if (line.message.find("shares the loaded model") != std::string::npos) ++count;
    }
    return count;
}

class SharedModels : public PluginSession {
protected:
    void TearDown() override {
        for (const std::string& path : made_) fs::remove(path);
        PluginSession::TearDown();
    }
    // A copy of a fixture (another file with the same bytes).
    std::string copy_of(const std::string& name) {
        const std::string path = temp_path("copy_" + name);
        fs::copy_file(fixture(name), path, fs::copy_options::overwrite_existing);
        made_.push_back(path);
        return path;
    }
    std::string link_to(const std::string& name) {
        const std::string path = temp_path("link_" + name);
        fs::remove(path);
        fs::create_symlink(fixture(name), path);
        made_.push_back(path);
        return path;
    }

private:
    std::vector<std::string> made_;
};

TEST_F(SharedModels, TwoHandlesOfOneFileTakeTheWeightsOnce) {
    // A new handle of path and one generation on it: the text and how much
    // the process's resident memory grew. Measured after the generation, so
    // that weights mapped from the file count once touched, as copied ones do.
    struct Added {
        kavio_LLM* handle = nullptr;
        std::string text;
        int64_t growth = 0;
    };
    const auto add_handle = [&](const std::string& path) {
        Added added;
        const int64_t before = resident_bytes();
        EXPECT_EQ(create(heavy_input(path), &added.handle), KAVIO_OK) << captured_text();
        if (added.handle == nullptr) return added;
        const Generation generation = generate(added.handle, heavy_request());
        added.growth = resident_bytes() - before;
        EXPECT_EQ(generation.status, KAVIO_OK);
        added.text = generation.text;
        return added;
    };
    const Added first = add_handle(fixture("heavy.gguf"));
    ASSERT_NE(first.handle, nullptr);
    kavio_LlmRuntimeStats stats{};
    ASSERT_EQ(kavio_llm_get_runtime_stats(first.handle, &stats), KAVIO_OK);
    const int64_t weights = stats.model_bytes;
    ASSERT_GT(weights, 30 << 20);

    const Added second = add_handle(fixture("heavy.gguf"));
    ASSERT_NE(second.handle, nullptr);
    EXPECT_EQ(second.text, first.text);
    kavio_LlmRuntimeStats second_stats{};
    ASSERT_EQ(kavio_llm_get_runtime_stats(second.handle, &second_stats), KAVIO_OK);
    EXPECT_EQ(second_stats.model_bytes, weights) << "each handle reports the weights it uses";

    // Another file with the same bytes is another model: its weights count.
    const Added copy = add_handle(copy_of("heavy.gguf"));
    ASSERT_NE(copy.handle, nullptr);
    EXPECT_EQ(copy.text, first.text);
    EXPECT_GT(copy.growth, weights * 2 / 3) << "the copy's weights were not counted: the measure is blind";
    // The handle of the loaded model takes its context and buffers alone; the
    // copy takes those and the weights. Measured against the copy, so that a
    // build whose memory use grows with every byte touched (ThreadSanitizer's
    // shadow memory) scales both sides alike.
    EXPECT_LT(second.growth, copy.growth / 2) << "a handle of a loaded model took " << second.growth
                                              << " bytes, a handle of another file " << copy.growth
                                              << "; the weights are " << weights;
}

TEST_F(SharedModels, TheContextFitCountsTheWeightsOfALoadedModelOnce) {
    kavio_LLM* first = nullptr;
    ASSERT_EQ(create(heavy_input(fixture("heavy.gguf")), &first), KAVIO_OK) << captured_text();
    kavio_LlmRuntimeStats stats{};
    ASSERT_EQ(kavio_llm_get_runtime_stats(first, &stats), KAVIO_OK);
    // Room for a handle's context and compute buffers, not for the weights.
    const FreeMemory free(static_cast<uint64_t>(stats.model_bytes) / 2);
    kavio_LLM* second = nullptr;
    EXPECT_EQ(create(heavy_input(fixture("heavy.gguf")), &second), KAVIO_OK) << captured_text();

    kavio_LLM* copy = nullptr;
    const int32_t copied = create(heavy_input(copy_of("heavy.gguf")), &copy);
    if (copied == KAVIO_OK) {
        GTEST_SKIP() << "llama.cpp maps these weights from the file here, and mapped weights are never counted";
    }
    EXPECT_EQ(copied, KAVIO_ERROR_OUT_OF_MEMORY) << captured_text();
}

TEST_F(SharedModels, WhichCreatesShareAModel) {
    const struct {
        const char* name;
        std::string path;
        const char* device;
        int32_t n_gpu_layers;
        bool shares;
    } cases[] = {
        {"the same path", fixture("oracle.gguf"), nullptr, 0, true},
        {"a symbolic link to the file", link_to("oracle.gguf"), nullptr, 0, true},
        {"the CPU named as the device", fixture("oracle.gguf"), "CPU", 0, true},
        {"a copy of the file", copy_of("oracle.gguf"), nullptr, 0, false},
        {"other GPU layers on the named CPU", fixture("oracle.gguf"), "CPU", 99, false},
    };
    kavio_LLM* base = load("oracle.gguf");
    ASSERT_NE(base, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        kavio_LlmCreateInput input = create_input(c.path);
        input.device = c.device;
        input.n_gpu_layers = c.n_gpu_layers;
        kavio_LLM* handle = nullptr;
        ASSERT_EQ(kavio_llm_create(&input, &handle), KAVIO_OK) << captured_text();
        EXPECT_EQ(model_shares(), c.shares ? 1 : 0) << captured_text();
        Request request;
        request.prompt = "Hello";
        EXPECT_EQ(generate(handle, request).text, kavio::fixtures::kContinuationAfterHello);
        EXPECT_EQ(kavio_llm_destroy(handle), KAVIO_OK);
    }
}

TEST_F(SharedModels, TheModelLivesUntilItsLastHandleWhicheverGoesFirst) {
    const Request request = heavy_request();
    for (const bool first_goes_first : {true, false}) {
        SCOPED_TRACE(first_goes_first ? "first destroyed first" : "second destroyed first");
        const kavio_LlmCreateInput input = heavy_input(fixture("heavy.gguf"));
        kavio_LLM* first = nullptr;
        kavio_LLM* second = nullptr;
        ASSERT_EQ(kavio_llm_create(&input, &first), KAVIO_OK);
        ASSERT_EQ(kavio_llm_create(&input, &second), KAVIO_OK);
        const Generation expected = generate(first, request);
        ASSERT_EQ(expected.status, KAVIO_OK);
        kavio_LLM* going = first_goes_first ? first : second;
        kavio_LLM* staying = first_goes_first ? second : first;
        EXPECT_EQ(kavio_llm_destroy(going), KAVIO_OK);
        ASSERT_EQ(kavio_llm_reset(staying), KAVIO_OK);
        EXPECT_EQ(generate(staying, request).text, expected.text);
        EXPECT_EQ(kavio_llm_destroy(staying), KAVIO_OK);
    }
    // With no handle left the model is gone: the next create loads it anew.
    clear_log();
    ASSERT_NE(load("heavy.gguf"), nullptr);
    EXPECT_EQ(model_shares(), 0);
}

TEST_F(SharedModels, ConcurrentCreatesLoadOnceAndRaceTheLastDestroySafely) {
    constexpr int kCreates = 4;
    const kavio_LlmCreateInput input = heavy_input(fixture("heavy.gguf"));
    std::vector<kavio_LLM*> handles(kCreates, nullptr);
    std::vector<int32_t> statuses(kCreates, KAVIO_ERROR_UNKNOWN);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCreates; ++i) {
        threads.emplace_back([&, i] { statuses[i] = kavio_llm_create(&input, &handles[i]); });
    }
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < kCreates; ++i) ASSERT_EQ(statuses[i], KAVIO_OK) << captured_text();
    // All handles live together, so the model was loaded once and shared.
    EXPECT_EQ(model_shares(), kCreates - 1) << captured_text();
    const Generation expected = generate(handles[0], heavy_request());
    ASSERT_EQ(expected.status, KAVIO_OK);
    for (int i = 1; i < kCreates; ++i) EXPECT_EQ(generate(handles[i], heavy_request()).text, expected.text);
    for (kavio_LLM* handle : handles) EXPECT_EQ(kavio_llm_destroy(handle), KAVIO_OK);

    // A create while the last handle of the model is destroyed either shares
    // it or loads it anew; both give a working handle.
    const kavio_LlmCreateInput oracle = create_input(fixture("oracle.gguf"));
    kavio_LLM* last = nullptr;
    ASSERT_EQ(kavio_llm_create(&oracle, &last), KAVIO_OK);
    for (int round = 0; round < 12; ++round) {
        kavio_LLM* next = nullptr;
        int32_t created = KAVIO_ERROR_UNKNOWN;
        std::thread destroying([&] { EXPECT_EQ(kavio_llm_destroy(last), KAVIO_OK); });
        std::thread creating([&] { created = kavio_llm_create(&oracle, &next); });
        destroying.join();
        creating.join();
        ASSERT_EQ(created, KAVIO_OK) << captured_text();
        Request request;
        request.prompt = "Hello";
        ASSERT_EQ(generate(next, request).text, kavio::fixtures::kContinuationAfterHello);
        last = next;
    }
    EXPECT_EQ(kavio_llm_destroy(last), KAVIO_OK);
}

using SharedProjectors = VlmSession;

TEST_F(SharedProjectors, VlmHandlesShareModelAndProjectorAndEncodeInParallel) {
    const std::string image = media("shared.png");
    write_png(image, 24, 24);
    kavio_VLM* first = load_vlm("mmproj_vision.gguf");
    ASSERT_NE(first, nullptr);
    clear_log();
    kavio_VLM* second = load_vlm("mmproj_vision.gguf");
    ASSERT_NE(second, nullptr);
    int projector_shares = 0;
    for (const LogLine& line : captured_lines()) {
        if (line.message.find("shares the loaded projector") != std::string::npos) ++projector_shares;
    }
    EXPECT_EQ(model_shares(), 1) << captured_text();
    EXPECT_EQ(projector_shares, 1) << captured_text();

    VlmRequest request;
    request.prompt = "<__media__>Hello";
    request.images = {image};
    const VlmGeneration expected = vlm_generate(first, request);
    ASSERT_EQ(expected.status, KAVIO_OK);
    // The two handles encode their images on the one projector at once.
    std::vector<VlmGeneration> results(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] { results[i] = vlm_generate(i % 2 == 0 ? first : second, request); });
    }
    for (std::thread& thread : threads) thread.join();
    for (const VlmGeneration& result : results) {
        ASSERT_EQ(result.status, KAVIO_OK);
        EXPECT_EQ(result.text, expected.text);
        EXPECT_EQ(result.output.prompt_tokens, expected.output.prompt_tokens);
    }
}

using SharedEmbeddingModels = EmbeddingSession;

TEST_F(SharedEmbeddingModels, EmbeddingHandlesShareTheModel) {
    kavio_Embedding* first = open("bert_mean.gguf");
    ASSERT_NE(first, nullptr);
    clear_log();
    kavio_Embedding* second = open("bert_mean.gguf");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(model_shares(), 1) << captured_text();
    const std::vector<Row> rows = {{fx::kWpClsId, fx::kWpHello, fx::kWpWorld, fx::kWpSepId}};
    const std::vector<Vector> expected = vectors_of(first, rows);
    const std::vector<Vector> shared = vectors_of(second, rows);
    ASSERT_EQ(expected.size(), 1u);
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_TRUE(same_vector(expected[0], shared[0], 0.0f));
}

}  // namespace
}  // namespace llama_e2e
