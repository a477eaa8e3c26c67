// Calls on one embedding handle from several threads are taken one after the
// other: the handle's inference contexts are shared and grow with requests.
#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include "embedding_session.hpp"

namespace llama_e2e {
namespace {

using EmbeddingConcurrency = EmbeddingSession;

TEST_F(EmbeddingConcurrency, EncodeAndRerankFromManyThreadsGiveTheSequentialResults) {
    // The reranker with a vector pooling both encodes and reranks, on two contexts.
    kavio_Embedding* handle = open("reranker.gguf", KAVIO_EMBEDDING_POOLING_MEAN);
    ASSERT_NE(handle, nullptr);
    const Row cat = {fx::kWpClsId, fx::kWpThe, fx::kWpCat, fx::kWpSat, fx::kWpOn, fx::kWpThe, fx::kWpMat, fx::kWpSepId};
    const Row hello = {fx::kWpClsId, fx::kWpHello, fx::kWpWorld, fx::kWpSepId};
    const Row dog = {fx::kWpClsId, fx::kWpThe, fx::kWpDog, fx::kWpSepId};
    // Requests of different shapes, so that a call may have to replace a
    // context another call is using.
    const std::vector<std::vector<Row>> encodings = {{hello}, {cat, hello, dog, cat, dog, hello}, {cat, cat}};
    const std::vector<std::string> documents = documented_documents();
    std::vector<std::vector<Vector>> expected_vectors;
    for (const auto& rows : encodings) expected_vectors.push_back(vectors_of(handle, rows));
    const std::vector<float> expected_scores = scores_of(handle, fx::kRerankQuery, documents);
    ASSERT_FALSE(HasFailure());

    constexpr int kThreads = 4;
    constexpr int kRounds = 6;
    struct Outcome {
        std::vector<std::pair<size_t, Encoding>> encodings;  // request index, result
        std::vector<Ranking> rankings;
    };
    std::vector<Outcome> outcomes(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const size_t pick = static_cast<size_t>(t + round) % (encodings.size() + 1);
                if (pick == encodings.size()) {
                    outcomes[t].rankings.push_back(rerank(handle, fx::kRerankQuery, documents));
                } else {
                    outcomes[t].encodings.emplace_back(pick, encode(handle, encodings[pick]));
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        for (const auto& [pick, e] : outcomes[t].encodings) {
            ASSERT_EQ(e.status, KAVIO_OK) << captured_text();
            const std::vector<Vector>& expected = expected_vectors[pick];
            ASSERT_EQ(e.vectors.size(), expected.size());
            for (size_t r = 0; r < expected.size(); ++r) EXPECT_TRUE(same_vector(expected[r], e.vectors[r]));
        }
        for (const Ranking& r : outcomes[t].rankings) {
            ASSERT_EQ(r.status, KAVIO_OK) << captured_text();
            EXPECT_TRUE(same_scores(expected_scores, r.scores));
        }
    }
}

}  // namespace
}  // namespace llama_e2e
