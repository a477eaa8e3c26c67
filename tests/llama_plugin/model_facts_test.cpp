// Vocabulary facts, memory figures and reset of a loaded handle.
#include <gtest/gtest.h>

#include <string>

#include "oracle_chain.hpp"
#include "plugin_session.hpp"

namespace llama_e2e {
namespace {

namespace fx = kavio::fixtures;

using ModelFacts = PluginSession;

TEST_F(ModelFacts, ModelInfoTellsVocabularyAndBos) {
    const struct {
        const char* model;
        int32_t add_bos;
    } cases[] = {{"oracle.gguf", 1}, {"oracle_nobos.gguf", 0}, {"random.gguf", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        kavio_LLM* handle = load(c.model);
        ASSERT_NE(handle, nullptr);
        kavio_LlmModelInfo info{};
        ASSERT_EQ(kavio_llm_get_model_info(handle, &info), KAVIO_OK);
        EXPECT_EQ(info.vocab_size, fx::kVocabSize);
        EXPECT_EQ(info.bos_token, fx::kBosId);
        EXPECT_EQ(info.add_bos, c.add_bos);
    }
}

TEST_F(ModelFacts, RuntimeStatsDescribeModelContextAndDevice) {
    kavio_LLM* handle = load("oracle.gguf");
    ASSERT_NE(handle, nullptr);
    kavio_LlmRuntimeStats stats{};
    ASSERT_EQ(kavio_llm_get_runtime_stats(handle, &stats), KAVIO_OK);
    // F32 weights: at least the embedding and output matrices.
    EXPECT_GE(stats.model_bytes, int64_t{2} * fx::kVocabSize * 320 * 4);
    EXPECT_GT(stats.context_bytes, 0);
    EXPECT_EQ(stats.spare_metric, -1);
    EXPECT_GT(stats.resident_bytes, 0);
    ASSERT_NE(stats.device, nullptr);
    EXPECT_NE(std::string(stats.device), "");

    // A filled cache makes the saved state larger.
    Request request;
    request.prompt = "Hello";
    ASSERT_EQ(generate(handle, request).status, KAVIO_OK);
    kavio_LlmRuntimeStats used{};
    ASSERT_EQ(kavio_llm_get_runtime_stats(handle, &used), KAVIO_OK);
    EXPECT_GT(used.context_bytes, stats.context_bytes);
    EXPECT_EQ(used.model_bytes, stats.model_bytes);
}

TEST_F(ModelFacts, ResetForgetsTheCacheButKeepsTheModel) {
    kavio_LLM* handle = load("random.gguf");
    ASSERT_NE(handle, nullptr);
    Request request;
    request.tokens = {1, 266, 271, 272, 275};
    request.max_tokens = 10;
    const Generation first = generate(handle, request);
    ASSERT_EQ(first.status, KAVIO_OK);
    ASSERT_EQ(kavio_llm_reset(handle), KAVIO_OK);
    clear_log();
    const Generation second = generate(handle, request);
    ASSERT_EQ(second.status, KAVIO_OK);
    EXPECT_TRUE(reuse_lines().empty()) << captured_text();
    EXPECT_EQ(second.text, first.text);
    // Reset twice in a row is harmless.
    EXPECT_EQ(kavio_llm_reset(handle), KAVIO_OK);
    EXPECT_EQ(kavio_llm_reset(handle), KAVIO_OK);
}

}  // namespace
}  // namespace llama_e2e
