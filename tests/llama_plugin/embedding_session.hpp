// Embedding and reranking handles on the fixture models, driven through the C
// interface: token rows in, vectors out; a query and documents in, scores out.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "embedding_vocab.hpp"
#include "plugin_session.hpp"

namespace llama_e2e {

namespace fx = kavio::fixtures;

using Row = std::vector<int64_t>;
using Vector = std::vector<float>;

// A create record for a fixture model on the CPU. The path is copied and kept,
// so the record stays valid after a temporary argument dies.
kavio_EmbeddingCreateInput embedding_input(const std::string& fixture_name,
                                           uint32_t pooling = KAVIO_EMBEDDING_POOLING_DEFAULT,
                                           bool normalize = false);

struct Encoding {
    int32_t status = KAVIO_ERROR_UNKNOWN;
    std::vector<Vector> vectors;  // one per row, in the order returned
    bool output_cleared = false;  // null pointer and both counts 0
};

// Encodes rows of any lengths: shorter rows are padded on the right with
// [PAD] under mask 0.
Encoding encode(kavio_Embedding* handle, const std::vector<Row>& rows);
// The vectors of rows that must encode; a failure fails the test.
std::vector<Vector> vectors_of(kavio_Embedding* handle, const std::vector<Row>& rows);
// Encodes a batch_size x seq_len matrix as given; mask may be null.
Encoding encode_matrix(kavio_Embedding* handle, const std::vector<int64_t>& ids, const int64_t* mask,
                       int32_t batch_size, int32_t seq_len);

struct Ranking {
    int32_t status = KAVIO_ERROR_UNKNOWN;
    std::vector<float> scores;
    bool output_cleared = false;
};

Ranking rerank(kavio_Embedding* handle, const std::string& query, const std::vector<std::string>& documents);

// The scores of documents that must rank; a failure fails the test.
std::vector<float> scores_of(kavio_Embedding* handle, const std::string& query,
                             const std::vector<std::string>& documents);

// The five documented documents of the rerank fixtures.
std::vector<std::string> documented_documents();

// Results that come out of different batch compositions run different
// matrix shapes through ggml, so float32 sums may round differently: values
// agree to this fraction of the vector's largest magnitude (at least 1).
constexpr float kBatchTolerance = 1e-5f;

::testing::AssertionResult same_vector(const Vector& expected, const Vector& actual,
                                       float tolerance = kBatchTolerance);
::testing::AssertionResult same_scores(const std::vector<float>& expected, const std::vector<float>& actual,
                                       float tolerance = kBatchTolerance);
double norm(const Vector& v);

// Shapes (rows, tokens per batch) of the llama.cpp contexts created since the
// log was last cleared, read from llama.cpp's own context lines.
std::vector<std::pair<int, int>> created_contexts();

// A runtime with the plugin, plus embedding handles that are destroyed after
// the test.
class EmbeddingSession : public PluginSession {
protected:
    void TearDown() override;

    // Opens a fixture on the CPU and fails the test when that does not work.
    kavio_Embedding* open(const std::string& fixture_name,
                          uint32_t pooling = KAVIO_EMBEDDING_POOLING_DEFAULT, bool normalize = false);
    int32_t create_embedding(const kavio_EmbeddingCreateInput& input, kavio_Embedding** handle);

private:
    std::vector<kavio_Embedding*> embeddings_;
};

}  // namespace llama_e2e
