/*
 * Wraps the C embedding and rerank calls so that tests hand in standard containers and get back a
 * status, copied results and a flag for cleared output. Rows are padded into one matrix, encoded,
 * copied out of the returned buffer, and the buffer is released before the wrapper returns.
 * Handles opened through the fixture class are recorded and destroyed at teardown. Context shapes
 * are recovered from captured log lines, so a test has to clear the log before the request it
 * wants to measure.
 */
#include "embedding_session.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>

namespace llama_e2e {
namespace {

// The number after "=" in a llama.cpp line such as
// "llama_context: n_seq_max             = 4".
int value_of(const std::string& line) {
    // The last '=' counts and atoi skips the blanks after it; a line without '=' gives -1.
    const size_t at = line.rfind('=');
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 1);
}

}  // namespace

kavio_EmbeddingCreateInput embedding_input(const std::string& fixture_name, uint32_t pooling, bool normalize) {
    static std::mutex mutex;
    // The set is never deleted and std::set does not move its elements on insertion, so a c_str()
    // handed out stays valid until the process ends. A path asked for twice yields the element
    // already stored.
    static std::set<std::string>* paths = new std::set<std::string>;
    std::lock_guard<std::mutex> lock(mutex);
    kavio_EmbeddingCreateInput input{};
    input.model_path = paths->insert(fixture(fixture_name)).first->c_str();
    input.plugin_id = kPluginId;
    input.device = "cpu";
    input.pooling = pooling;
    input.normalize = normalize;
    return input;
}

Encoding encode_matrix(kavio_Embedding* handle, const std::vector<int64_t>& ids, const int64_t* mask,
                       int32_t batch_size, int32_t seq_len) {
    kavio_EmbeddingEncodeInput input{};
    input.input_ids = ids.data();
    input.attention_mask = mask;
    input.batch_size = batch_size;
    input.seq_len = seq_len;
    kavio_EmbeddingEncodeOutput output{};
    Encoding result;
    result.status = kavio_embedding_encode(handle, &input, &output);
    // The record starts zeroed, so the flag is true both when the call leaves it alone and when it
    // resets it.
    result.output_cleared = output.embeddings == nullptr && output.batch_size == 0 && output.embedding_dim == 0;
    if (output.embeddings != nullptr) {
        for (int32_t r = 0; r < output.batch_size; ++r) {
            // The cast comes before the multiplication so that the offset is computed in size_t
            // and cannot overflow int32_t.
            const float* row = output.embeddings + static_cast<size_t>(r) * output.embedding_dim;
            result.vectors.emplace_back(row, row + output.embedding_dim);
        }
    }
    kavio_free(output.embeddings);
    return result;
}

Encoding encode(kavio_Embedding* handle, const std::vector<Row>& rows) {
    // Starting at 1 keeps the matrix one column wide even when every row is empty. Rows of 3 and 5
    // tokens give a 2 x 5 matrix: the second row starts at index 5, and the first row's mask is 1
    // 1 1 0 0.
    size_t seq_len = 1;
    for (const Row& row : rows) seq_len = std::max(seq_len, row.size());
    std::vector<int64_t> ids(rows.size() * seq_len, fx::kWpPadId);
    std::vector<int64_t> mask(rows.size() * seq_len, 0);
    for (size_t r = 0; r < rows.size(); ++r) {
        std::copy(rows[r].begin(), rows[r].end(), ids.begin() + static_cast<std::ptrdiff_t>(r * seq_len));
        std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(r * seq_len), rows[r].size(), 1);
    }
    return encode_matrix(handle, ids, mask.data(), static_cast<int32_t>(rows.size()),
                         static_cast<int32_t>(seq_len));
}

std::vector<Vector> vectors_of(kavio_Embedding* handle, const std::vector<Row>& rows) {
    Encoding result = encode(handle, rows);
    EXPECT_EQ(result.status, KAVIO_OK) << captured_text();
    // A failed call must return no vectors. The checks do not stop the test, so a caller that goes
    // on to use at(0) gets an exception instead of reading past the end.
    EXPECT_EQ(result.vectors.size(), result.status == KAVIO_OK ? rows.size() : 0u);
    return result.vectors;
}

std::vector<float> scores_of(kavio_Embedding* handle, const std::string& query,
                             const std::vector<std::string>& documents) {
    Ranking result = rerank(handle, query, documents);
    EXPECT_EQ(result.status, KAVIO_OK) << captured_text();
    EXPECT_EQ(result.scores.size(), result.status == KAVIO_OK ? documents.size() : 0u);
    return result.scores;
}

Ranking rerank(kavio_Embedding* handle, const std::string& query, const std::vector<std::string>& documents) {
    // These pointers borrow from documents and query, which have to stay unchanged until the call
    // returns.
    std::vector<const char*> texts;
    for (const std::string& document : documents) texts.push_back(document.c_str());
    kavio_EmbeddingRerankInput input{};
    input.query = query.c_str();
    input.documents = texts.data();
    input.document_count = static_cast<int32_t>(texts.size());
    kavio_EmbeddingRerankOutput output{};
    Ranking result;
    result.status = kavio_embedding_rerank(handle, &input, &output);
    result.output_cleared = output.scores == nullptr && output.score_count == 0;
    // The scores are copied here because the buffer is released on the next line.
    if (output.scores != nullptr) result.scores.assign(output.scores, output.scores + output.score_count);
    kavio_free(output.scores);
    return result;
}

std::vector<std::string> documented_documents() {
    return {std::begin(fx::kRerankDocuments), std::end(fx::kRerankDocuments)};
}

::testing::AssertionResult same_vector(const Vector& expected, const Vector& actual, float tolerance) {
    if (expected.size() != actual.size()) {
        return ::testing::AssertionFailure() << "width " << actual.size() << ", expected " << expected.size();
    }
    // With a largest expected magnitude of 4 and a tolerance of 1e-5, every element may be off by
    // 4e-5.
    float scale = 1.0f;
    for (float x : expected) scale = std::max(scale, std::fabs(x));
    for (size_t i = 0; i < expected.size(); ++i) {
        // Written as a negated <= so that a NaN on either side counts as a difference.
        if (!(std::fabs(expected[i] - actual[i]) <= tolerance * scale)) {
            return ::testing::AssertionFailure()
                   << "element " << i << ": " << actual[i] << ", expected " << expected[i];
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_scores(const std::vector<float>& expected, const std::vector<float>& actual,
                                       float tolerance) {
    if (expected.size() != actual.size()) {
        return ::testing::AssertionFailure() << actual.size() << " scores, expected " << expected.size();
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        // Each score sets its own scale, unlike the vector comparison: documents are independent,
        // so a large score must not loosen the check on a small one.
        const float scale = std::max(1.0f, std::fabs(expected[i]));
        if (!(std::fabs(expected[i] - actual[i]) <= tolerance * scale)) {
            return ::testing::AssertionFailure()
                   << "document " << i << ": " << actual[i] << ", expected " << expected[i];
        }
    }
    return ::testing::AssertionSuccess();
}

double norm(const Vector& v) {
    double sum = 0.0;
    for (float x : v) sum += static_cast<double>(x) * x;
    return std::sqrt(sum);
}

std::vector<std::pair<int, int>> created_contexts() {
    // llama.cpp writes n_seq_max and then n_ubatch once per context it creates.
    std::vector<std::pair<int, int>> shapes;
    for (const LogLine& line : captured_lines()) {
        // The blank after the name keeps out longer names with the same beginning. The token count
        // stays -1 until an n_ubatch line follows, and an n_ubatch line before the first n_seq_max
        // line is ignored.
        if (line.message.rfind("llama.cpp: llama_context: n_seq_max ", 0) == 0) {
            shapes.emplace_back(value_of(line.message), -1);
        } else if (line.message.rfind("llama.cpp: llama_context: n_ubatch ", 0) == 0 && !shapes.empty()) {
            shapes.back().second = value_of(line.message);
        }
    }
    return shapes;
}

// Handles go first, while what the base class set up still exists.
void EmbeddingSession::TearDown() {
    for (kavio_Embedding* handle : embeddings_) EXPECT_EQ(kavio_embedding_destroy(handle), KAVIO_OK);
    embeddings_.clear();
    PluginSession::TearDown();
}

int32_t EmbeddingSession::create_embedding(const kavio_EmbeddingCreateInput& input, kavio_Embedding** handle) {
    const int32_t status = kavio_embedding_create(&input, handle);
    // Only successful creations are recorded. The fixture then owns the handle, so a test must not
    // destroy it as well.
    if (status == KAVIO_OK) embeddings_.push_back(*handle);
    return status;
}

kavio_Embedding* EmbeddingSession::open(const std::string& fixture_name, uint32_t pooling, bool normalize) {
    kavio_Embedding* handle = nullptr;
    const int32_t status = create_embedding(embedding_input(fixture_name, pooling, normalize), &handle);
    // This does not stop the test, so callers check the returned handle for null.
    EXPECT_EQ(status, KAVIO_OK) << fixture_name << "\n" << captured_text();
    return handle;
}

}  // namespace llama_e2e
