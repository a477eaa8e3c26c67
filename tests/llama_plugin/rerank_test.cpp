// Scoring documents against a query with the cross-encoder fixtures: the two
// token layouts, raw scores in input order, and the models and pairs that
// cannot be scored.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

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
        std::string same_as;  // a query with the same tokens
    };
    const Case cases[] = {
        // Placeholders inside the query are not expanded: they stay text,
        // three pieces the vocabulary lacks each, like three unknown words.
        {"{query} cat", "zebra zebra zebra cat"},
        {"what is {document}?", "what is zebra zebra zebra?"},
        {"{document}{document}", "zebra zebra zebra zebra zebra zebra"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const std::vector<float> scores = scores_of(handle, c.query, documents);
        ASSERT_EQ(scores.size(), documents.size());
        EXPECT_TRUE(same_scores(scores_of(handle, c.same_as, documents), scores));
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
        EXPECT_EQ(kavio_last_error_message(), "embedding.rerank: " + c.line);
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

TEST_F(Rerank, PairOverItsByteLimitIsRefusedBeforeTokenizing) {
    // 64 bytes per token of the fixtures' 64-token context: 4096 bytes. One
    // word of letters is one unknown token, so the largest allowed pair
    // still fits the model. The template adds the query again and "[SEP]"
    // twice: 14 + 10 more bytes.
    struct Case {
        const char* fixture;
        size_t document_bytes;
        size_t pair_bytes;  // 0: allowed
    };
    const Case cases[] = {
        {"reranker.gguf", 4096 - 14, 0},
        {"reranker.gguf", 4096 - 13, 4097},
        {"reranker_template.gguf", 4096 - 38, 0},
        {"reranker_template.gguf", 4096 - 37, 4097},
        {"reranker_template.gguf", 1 << 20, (1 << 20) + 38},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + ", " + std::to_string(c.document_bytes) + " bytes");
        kavio_Embedding* handle = open(c.fixture);
        ASSERT_NE(handle, nullptr);
        clear_log();
        const Ranking result = rerank(handle, fx::kRerankQuery, {"a cat", std::string(c.document_bytes, 'a')});
        if (c.pair_bytes == 0) {
            EXPECT_EQ(result.status, KAVIO_OK) << captured_text();
            EXPECT_EQ(result.scores.size(), 2u);
            continue;
        }
        EXPECT_EQ(result.status, KAVIO_ERROR_INVALID_ARGUMENT);
        EXPECT_TRUE(result.output_cleared);
        EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, "llama_cpp embedding: rerank pair 1 has " +
                                                     std::to_string(c.pair_bytes) +
                                                     " bytes, more than the 4096 allowed (64 bytes "
                                                     "per token of a 64-token context)"))
            << captured_text();
        EXPECT_TRUE(created_contexts().empty()) << captured_text();
    }
}

// A figure of /proc/self/status in KiB ("VmHWM", the peak resident set;
// "VmSize", the address space), or -1.
long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

TEST_F(Rerank, PlaceholderQueryAgainstAHugeDocumentIsRefusedInLittleMemory) {
    // Were the placeholders in the query expanded, 300 copies of a 1 MiB
    // document would be built and tokenized (gigabytes). The call runs in a
    // child under a memory and a time limit, so such a fault fails the test
    // instead of taking the machine's memory or hanging.
    kavio_Embedding* handle = open("reranker_template.gguf");
    ASSERT_NE(handle, nullptr);
    std::string query;
    while (query.size() < 3000) query += "{document}";
    const std::string document(1 << 20, 'a');
    const char* documents[] = {document.c_str()};
    kavio_EmbeddingRerankInput input{};
    input.query = query.c_str();
    input.documents = documents;
    input.document_count = 1;

    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        ::alarm(60);
        const rlim_t room = (static_cast<rlim_t>(status_kib("VmSize")) << 10) + (rlim_t{2} << 30);
        const rlimit memory{room, room};
        ::setrlimit(RLIMIT_AS, &memory);
        std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from here
        const long before = status_kib("VmHWM");
        kavio_EmbeddingRerankOutput output{};
        const long values[2] = {kavio_embedding_rerank(handle, &input, &output),
                                status_kib("VmHWM") - before};
        const bool written = ::write(report[1], values, sizeof(values)) == sizeof(values);
        ::_exit(written ? 0 : 1);
    }
    ::close(report[1]);
    long values[2] = {0, 0};
    const bool read_all = ::read(report[0], values, sizeof(values)) == sizeof(values);
    ::close(report[0]);
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(read_all && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0)
        << "the child did not finish the call (signal " << (WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0)
        << ")";
    EXPECT_EQ(values[0], KAVIO_ERROR_INVALID_ARGUMENT);
    EXPECT_LT(values[1], 64 * 1024) << "peak grew by " << values[1] << " KiB";
}

}  // namespace
}  // namespace llama_e2e
