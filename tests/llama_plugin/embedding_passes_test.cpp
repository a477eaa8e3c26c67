// Requests larger than one llama.cpp context (more than 256 rows, or more
// than 1024 tokens of longest row x rows) run as several passes of whole
// rows; the caller sees one request with every row as if it ran alone.
#include <gtest/gtest.h>

#include <algorithm>

#include "embedding_session.hpp"

namespace llama_e2e {
namespace {

// count rows of min_len ... max_len tokens, lengths and words varying from
// row to row; the longest length occurs.
std::vector<Row> varied_rows(size_t count, size_t min_len, size_t max_len, int64_t first_word, int64_t words) {
    std::vector<Row> rows;
    for (size_t r = 0; r < count; ++r) {
        const size_t length = r == count / 2 ? max_len : min_len + (r * 7) % (max_len - min_len + 1);
        Row row;
        for (size_t i = 0; i < length; ++i) {
            row.push_back(first_word + static_cast<int64_t>((r * 13 + i * (r % 5 + 1)) % static_cast<size_t>(words)));
        }
        rows.push_back(row);
    }
    return rows;
}

struct PassCase {
    const char* name;
    const char* fixture;
    std::vector<Row> rows;
    std::vector<std::pair<int, int>> contexts;  // (rows, tokens) made by the big request
};

class EncodePasses : public EmbeddingSession, public ::testing::WithParamInterface<PassCase> {};

TEST_P(EncodePasses, ManyRowsEqualTheSameRowsInGroupsAndAlone) {
    const PassCase& c = GetParam();
    kavio_Embedding* handle = open(c.fixture);
    kavio_Embedding* reference = open(c.fixture);
    ASSERT_TRUE(handle != nullptr && reference != nullptr);

    clear_log();
    const Encoding all = encode(handle, c.rows);
    ASSERT_EQ(all.status, KAVIO_OK) << captured_text();
    ASSERT_EQ(all.vectors.size(), c.rows.size());
    // One context, reused by every pass.
    EXPECT_EQ(created_contexts(), c.contexts) << captured_text();

    // Groups of 50 consecutive rows, each one request that fits one pass.
    for (size_t first = 0; first < c.rows.size(); first += 50) {
        const size_t last = std::min(c.rows.size(), first + 50);
        const std::vector<Vector> group =
            vectors_of(reference, std::vector<Row>(c.rows.begin() + first, c.rows.begin() + last));
        ASSERT_EQ(group.size(), last - first);
        for (size_t r = first; r < last; ++r) ASSERT_TRUE(same_vector(group[r - first], all.vectors[r])) << r;
    }
    // A sample of rows alone, including both ends of every pass boundary.
    for (size_t r = 0; r < c.rows.size(); r += 29) {
        ASSERT_TRUE(same_vector(vectors_of(reference, {c.rows[r]}).at(0), all.vectors[r])) << r;
    }
    for (size_t boundary : {63u, 64u, 255u, 256u, 511u, 512u, 767u, 768u, 999u}) {
        if (boundary >= c.rows.size()) continue;
        ASSERT_TRUE(same_vector(vectors_of(reference, {c.rows[boundary]}).at(0), all.vectors[boundary]))
            << boundary;
    }
}

constexpr int64_t kFirstWord = fx::kWpFirstPieceId;
constexpr int64_t kWords = fx::kWpVocabSize - fx::kWpFirstPieceId;

INSTANTIATE_TEST_SUITE_P(
    Requests, EncodePasses,
    ::testing::Values(
        // 1,000 rows of 3 ... 10 tokens: passes of 102 rows of up to 10 tokens.
        PassCase{"thousand_short_rows", "bert_mean.gguf", varied_rows(1000, 3, 10, kFirstWord, kWords), {{102, 1020}}},
        // 300 rows: one more than a context's 256 sequences.
        PassCase{"three_hundred_rows", "bert_nopool.gguf", varied_rows(300, 2, 4, kFirstWord, kWords), {{256, 1024}}},
        // 70 rows of the trained 64 tokens: 4480 tokens, passes of 16 rows.
        PassCase{"seventy_full_rows", "bert_mean.gguf", varied_rows(70, 64, 64, kFirstWord, kWords), {{16, 1024}}},
        // The decoder model, whose context also keeps a cache per sequence.
        PassCase{"decoder_rows", "llama_embed.gguf", varied_rows(300, 3, 12, 3, 283), {{85, 1020}}}),
    [](const ::testing::TestParamInfo<PassCase>& info) { return std::string(info.param.name); });

using RerankPasses = EmbeddingSession;

// Documents of one to words words, each different.
std::vector<std::string> many_documents(size_t count, size_t max_words) {
    const char* words[] = {"the", "cat", "sat", "on", "mat", "a", "dog", "runs", "in", "park", "hello", "world", "fish"};
    std::vector<std::string> documents;
    for (size_t d = 0; d < count; ++d) {
        std::string text;
        const size_t length = 1 + (d * 5) % max_words;
        for (size_t i = 0; i < length; ++i) {
            if (i > 0) text += ' ';
            text += words[(d * 7 + i * (d % 3 + 1)) % (sizeof(words) / sizeof(words[0]))];
        }
        documents.push_back(text);
    }
    return documents;
}

TEST_F(RerankPasses, ManyDocumentsScoreAsEachDocumentAlone) {
    struct Case {
        const char* fixture;
        std::vector<std::string> documents;
    };
    const Case cases[] = {
        {"reranker.gguf", many_documents(300, 6)},            // more documents than sequences
        {"reranker_template.gguf", many_documents(300, 6)},
        {"reranker.gguf", many_documents(80, 50)},            // pairs up to 60 tokens: passes by tokens
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + ", " + std::to_string(c.documents.size()) + " documents");
        kavio_Embedding* handle = open(c.fixture);
        kavio_Embedding* reference = open(c.fixture);
        ASSERT_TRUE(handle != nullptr && reference != nullptr);
        clear_log();
        const std::vector<float> all = scores_of(handle, fx::kRerankQuery, c.documents);
        ASSERT_EQ(all.size(), c.documents.size());
        EXPECT_EQ(created_contexts().size(), 1u) << captured_text();
        std::vector<float> alone;
        for (const std::string& document : c.documents) {
            const std::vector<float> one = scores_of(reference, fx::kRerankQuery, {document});
            ASSERT_EQ(one.size(), 1u);
            alone.push_back(one[0]);
        }
        EXPECT_TRUE(same_scores(alone, all));
    }
}

}  // namespace
}  // namespace llama_e2e
