// Scoring documents against a query with the cross-encoder fixtures: the two
// token layouts, raw scores in input order, and the models and pairs that
// cannot be scored.
#include <gtest/gtest.h>

#include <algorithm>

#include "embedding_session.hpp"

namespace llama_e2e {
namespace {

using Rerank = EmbeddingSession;

TEST_F(Rerank, DocumentedPairsScoreDistinctRawValuesOnBothLayouts) {
    const std::vector<std::string> documents = documented_documents();
    std::vector<std::vector<float>> per_model;
    for (const char* model : {"reranker.gguf", "reranker_template.gguf"}) {
        SCOPED_TRACE(model);
        kavio_Embedding* handle = open(model);
        ASSERT_NE(handle, nullptr);
        const std::vector<float> scores = scores_of(handle, fx::kRerankQuery, documents);
        ASSERT_EQ(scores.size(), documents.size());
        // Raw classifier values: no squashing into (0, 1), so both signs.
        EXPECT_LT(*std::min_element(scores.begin(), scores.end()), 0.0f);
        EXPECT_GT(*std::max_element(scores.begin(), scores.end()), 0.0f);
        for (size_t i = 0; i < scores.size(); ++i) {
            for (size_t j = i + 1; j < scores.size(); ++j) EXPECT_NE(scores[i], scores[j]) << i << ", " << j;
        }
        // Deterministic: the same request gives the same numbers.
        EXPECT_EQ(scores, scores_of(handle, fx::kRerankQuery, documents));
        per_model.push_back(scores);
    }
    // Same weights, different layouts ([CLS] q [SEP] [SEP] d [SEP] against
    // [CLS] q [SEP] q [SEP] d [SEP]): the template is really applied.
    for (size_t i = 0; i < documents.size(); ++i) {
        EXPECT_FALSE(same_scores({per_model[0][i]}, {per_model[1][i]}, 1e-3f)) << documents[i];
    }
}

TEST_F(Rerank, PlainLayoutClosesBothTextsWithTheSeparator) {
    // A blank query tokenizes to nothing. The plain layout, with the vocabulary
    // lacking an end token, is then [CLS] [SEP] [SEP] d [SEP]; the template
    // "{query}[SEP]{query}[SEP]{document}" gives exactly that sequence too.
    kavio_Embedding* plain = open("reranker.gguf");
    kavio_Embedding* templated = open("reranker_template.gguf");
    ASSERT_TRUE(plain != nullptr && templated != nullptr);
    const std::vector<std::string> documents = documented_documents();
    const std::vector<float> expected = scores_of(templated, " ", documents);
    EXPECT_TRUE(same_scores(expected, scores_of(plain, " ", documents)));
    // A real query tells the layouts apart (see the test above), so the
    // agreement is not a coincidence of the weights.
    EXPECT_FALSE(same_scores(expected, scores_of(plain, fx::kRerankQuery, documents), 1e-3f));
}

TEST_F(Rerank, TemplatePlaceholdersAreFilledOnce) {
    kavio_Embedding* handle = open("reranker_template.gguf");
    ASSERT_NE(handle, nullptr);
    const std::vector<std::string> documents = {"the cat sat on the mat.", "hello world"};
    struct Case {
        std::string query;
        std::string same_as;  // a query with the same expansion
    };
    const Case cases[] = {
        // "{document}" inside the query is replaced by the document as well.
        {"what is {document}?", ""},
        // "{query}" inside the query is not expanded again: it stays text,
        // three pieces the vocabulary lacks, like three unknown words.
        {"{query} cat", "zebra zebra zebra cat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const std::vector<float> scores = scores_of(handle, c.query, documents);
        ASSERT_EQ(scores.size(), documents.size());
        if (c.same_as.empty()) {
            for (size_t i = 0; i < documents.size(); ++i) {
                const std::string expanded = "what is " + documents[i] + "?";
                EXPECT_TRUE(same_scores(scores_of(handle, expanded, {documents[i]}), {scores[i]})) << i;
            }
        } else {
            EXPECT_TRUE(same_scores(scores_of(handle, c.same_as, documents), scores));
        }
    }
}

TEST_F(Rerank, ScoresFollowInputOrderAndDoNotDependOnTheBatch) {
    kavio_Embedding* handle = open("reranker.gguf");
    ASSERT_NE(handle, nullptr);
    const std::vector<std::string> documents = documented_documents();
    const std::vector<float> scores = scores_of(handle, fx::kRerankQuery, documents);
    ASSERT_EQ(scores.size(), documents.size());
    // Not sorted: the documented scores are distinct and not in order.
    EXPECT_FALSE(std::is_sorted(scores.begin(), scores.end()));
    EXPECT_FALSE(std::is_sorted(scores.rbegin(), scores.rend()));

    // Reversed and rotated requests give the same scores at the moved places.
    std::vector<std::string> reversed(documents.rbegin(), documents.rend());
    std::vector<std::string> rotated = documents;
    std::rotate(rotated.begin(), rotated.begin() + 2, rotated.end());
    const std::vector<float> backwards = scores_of(handle, fx::kRerankQuery, reversed);
    const std::vector<float> shifted = scores_of(handle, fx::kRerankQuery, rotated);
    ASSERT_EQ(backwards.size(), documents.size());
    ASSERT_EQ(shifted.size(), documents.size());
    const size_t n = documents.size();
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(documents[i]);
        const std::vector<float> alone = scores_of(handle, fx::kRerankQuery, {documents[i]});
        EXPECT_TRUE(same_scores(alone, {scores[i]}));
        EXPECT_TRUE(same_scores(alone, {backwards[n - 1 - i]}));
        EXPECT_TRUE(same_scores(alone, {shifted[(i + n - 2) % n]}));
    }
    // A document repeated in one request scores the same everywhere.
    const std::vector<float> repeated = scores_of(handle, fx::kRerankQuery, {documents[0], documents[3], documents[0]});
    ASSERT_EQ(repeated.size(), 3u);
    EXPECT_TRUE(same_scores({scores[0], scores[3], scores[0]}, repeated));
}

// A document of n words, each "cat".
std::string words(size_t n) {
    std::string text = "cat";
    for (size_t i = 1; i < n; ++i) text += " cat";
    return text;
}

TEST_F(Rerank, ModelsWithoutOneClassifierOutputAreRefusedBeforeTokenizing) {
    struct Case {
        const char* fixture;
        std::string line;
    };
    const Case cases[] = {
        {"bert_mean.gguf",
         "llama_cpp embedding: model reports 0 classifier outputs; rerank only supports exactly 1 (no "
         "classifier head means this model cannot rerank at all)"},
        {"bert_nopool.gguf",
         "llama_cpp embedding: model reports 0 classifier outputs; rerank only supports exactly 1 (no "
         "classifier head means this model cannot rerank at all)"},
        {"bert_cls2.gguf",
         "llama_cpp embedding: model reports 2 classifier outputs; rerank only supports exactly 1 (no "
         "classifier head means this model cannot rerank at all)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        kavio_Embedding* handle = open(c.fixture);
        ASSERT_NE(handle, nullptr);
        clear_log();
        // The second document is too long for any model: a refusal that
        // tokenized first would complain about it instead.
        const Ranking result = rerank(handle, fx::kRerankQuery, {"a cat", words(100)});
        EXPECT_EQ(result.status, KAVIO_ERROR_PARAMETER_NOT_SUPPORTED);
        EXPECT_TRUE(result.output_cleared);
        EXPECT_STREQ(kavio_last_error_message(), "");
        const std::vector<LogLine> lines = lines_starting_with("llama_cpp embedding: ");
        ASSERT_EQ(lines.size(), 1u) << captured_text();
        EXPECT_EQ(lines[0].level, KAVIO_LOG_ERROR);
        EXPECT_EQ(lines[0].message, c.line);
        EXPECT_TRUE(created_contexts().empty());
    }
}

TEST_F(Rerank, OverlongPairIsRefusedBeforeInference) {
    // Without a template a pair is [CLS] query [SEP] [SEP] document [SEP]; the
    // query "what is a cat?" is 5 tokens, so a document of n words makes
    // 9 + n tokens. With the template the query appears twice: 14 + n.
    struct Case {
        const char* fixture;
        size_t document_words;
        size_t pair_tokens;  // 0: fits
    };
    const Case cases[] = {
        {"reranker.gguf", 55, 0},
        {"reranker.gguf", 56, 65},
        {"reranker_template.gguf", 50, 0},
        {"reranker_template.gguf", 51, 65},
        {"reranker_template.gguf", 100, 114},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + ", " + std::to_string(c.document_words) + " words");
        kavio_Embedding* handle = open(c.fixture);
        ASSERT_NE(handle, nullptr);
        clear_log();
        const Ranking result = rerank(handle, fx::kRerankQuery, {"a cat", words(c.document_words), "hello world"});
        if (c.pair_tokens == 0) {
            EXPECT_EQ(result.status, KAVIO_OK) << captured_text();
            EXPECT_EQ(result.scores.size(), 3u);
            continue;
        }
        EXPECT_EQ(result.status, KAVIO_ERROR_INVALID_ARGUMENT);
        EXPECT_TRUE(result.output_cleared);
        EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, "llama_cpp embedding: rerank pair 1 has " +
                                                     std::to_string(c.pair_tokens) +
                                                     " tokens, model was trained for 64"))
            << captured_text();
        // No context was made, so nothing ran.
        EXPECT_TRUE(created_contexts().empty()) << captured_text();
        // The handle is fine afterwards.
        EXPECT_EQ(scores_of(handle, fx::kRerankQuery, {"a cat"}).size(), 1u);
    }
}

}  // namespace
}  // namespace llama_e2e
