// The inference contexts of an embedding handle: made for the request's
// shape, kept while later requests fit, rebuilt when one does not, with the
// same results either way.
#include <gtest/gtest.h>

#include "embedding_session.hpp"

namespace llama_e2e {
namespace {

using EmbeddingContexts = EmbeddingSession;
using Shape = std::pair<int, int>;  // rows, tokens of the whole batch

// rows rows of tokens tokens each, every row different.
std::vector<Row> block(size_t rows, size_t tokens) {
    std::vector<Row> out;
    for (size_t r = 0; r < rows; ++r) {
        Row row = {fx::kWpClsId};
        for (size_t i = 1; i < tokens; ++i) row.push_back(fx::kWpThe + static_cast<int64_t>((r * 3 + i) % 20));
        out.push_back(row);
    }
    return out;
}

TEST_F(EmbeddingContexts, FittingRequestsReuseTheContextAndOthersRebuildIt) {
    kavio_Embedding* handle = open("bert_mean.gguf");
    ASSERT_NE(handle, nullptr);
    struct Step {
        size_t rows, tokens;
        std::vector<Shape> created;  // contexts the step makes
    };
    const Step steps[] = {
        {4, 8, {{4, 32}}},
        {2, 16, {{2, 32}}},  // longer rows: rebuilt at exactly this shape
        {4, 8, {{4, 32}}},   // more rows than the 2 x 16 context has: rebuilt again
        {3, 5, {}},          // fits 4 x 8: reused
        {1, 8, {}},
        {4, 8, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.rows) + " x " + std::to_string(step.tokens));
        const std::vector<Row> rows = block(step.rows, step.tokens);
        clear_log();
        const std::vector<Vector> vectors = vectors_of(handle, rows);
        EXPECT_EQ(created_contexts(), step.created) << captured_text();

        // A new handle, whose context has exactly this request's shape.
        kavio_Embedding* fresh = open("bert_mean.gguf");
        ASSERT_NE(fresh, nullptr);
        const std::vector<Vector> expected = vectors_of(fresh, rows);
        ASSERT_EQ(vectors.size(), expected.size());
        for (size_t r = 0; r < rows.size(); ++r) EXPECT_TRUE(same_vector(expected[r], vectors[r])) << r;
    }
}

TEST_F(EmbeddingContexts, EncodeAndRerankKeepSeparateContexts) {
    kavio_Embedding* handle = open("reranker.gguf", KAVIO_EMBEDDING_POOLING_MEAN);
    ASSERT_NE(handle, nullptr);
    const std::vector<std::string> documents = documented_documents();
    const std::vector<Row> rows = block(2, 6);

    clear_log();
    const std::vector<float> scores = scores_of(handle, fx::kRerankQuery, documents);
    const std::vector<Vector> vectors = vectors_of(handle, rows);
    EXPECT_EQ(created_contexts().size(), 2u) << captured_text();

    // Each kind of request finds its own context again.
    clear_log();
    EXPECT_TRUE(same_scores(scores, scores_of(handle, fx::kRerankQuery, documents)));
    const std::vector<Vector> again = vectors_of(handle, rows);
    ASSERT_EQ(again.size(), rows.size());
    for (size_t r = 0; r < rows.size(); ++r) EXPECT_TRUE(same_vector(vectors[r], again[r]));
    EXPECT_TRUE(created_contexts().empty()) << captured_text();
}

TEST_F(EmbeddingContexts, FailedRequestLeavesTheContextUsable) {
    kavio_Embedding* handle = open("bert_mean.gguf");
    ASSERT_NE(handle, nullptr);
    const std::vector<Row> rows = block(3, 6);
    const std::vector<Vector> before = vectors_of(handle, rows);
    EXPECT_EQ(encode(handle, {rows[0], {fx::kWpVocabSize}}).status, KAVIO_ERROR_INVALID_ARGUMENT);
    clear_log();
    const std::vector<Vector> after = vectors_of(handle, rows);
    EXPECT_TRUE(created_contexts().empty()) << captured_text();
    ASSERT_EQ(after.size(), before.size());
    // Nothing carries over between requests: exactly the same numbers.
    for (size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(before[r], after[r]) << r;
}

}  // namespace
}  // namespace llama_e2e
