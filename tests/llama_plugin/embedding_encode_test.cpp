// Encoding token rows: masks, the checks on ids and row lengths, row
// independence, pooling by the backend and by llama.cpp, normalisation.
#include <gtest/gtest.h>

#include <cmath>

#include "embedding_session.hpp"

namespace llama_e2e {
namespace {

using EmbeddingEncode = EmbeddingSession;

// kCatRow and kDogRow both have 8 tokens and differ only at indexes 2 and 6, so their vectors can
// differ only through those two words.
const Row kCatRow = {fx::kWpClsId, fx::kWpThe, fx::kWpCat, fx::kWpSat, fx::kWpOn, fx::kWpThe, fx::kWpMat, fx::kWpSepId};
const Row kDogRow = {fx::kWpClsId, fx::kWpThe, fx::kWpDog, fx::kWpSat, fx::kWpOn, fx::kWpThe, fx::kWpPark, fx::kWpSepId};
const Row kHelloRow = {fx::kWpClsId, fx::kWpHello, fx::kWpWorld, fx::kWpSepId};
// This row has neither [CLS] nor [SEP]: rows are encoded as given, and the special tokens are not
// required.
const Row kShortRow = {fx::kWpWhat, fx::kWpIs, fx::kWpCat};

TEST_F(EmbeddingEncode, MaskedPaddingIsDroppedAndNullMaskKeepsEveryColumn) {
    kavio_Embedding* handle = open("bert_mean.gguf");
    ASSERT_NE(handle, nullptr);
    // The vector of the bare 4-token row is the reference for the masks below. at(0) throws if
    // encoding returned nothing, so a failure ends the test instead of reading past the end.
    const Vector unpadded = vectors_of(handle, {kHelloRow}).at(0);

    // The row padded to 8 columns with [PAD], under three masks.
    Row padded = kHelloRow;
    // The row grows from 4 to 8 ids, and the four new ones are the columns the masks switch off.
    padded.resize(8, fx::kWpPadId);
    const std::vector<int64_t> zero_padding = {1, 1, 1, 1, 0, 0, 0, 0};
    // The kept columns carry 7, -1, 1 and 2: a mask entry keeps its column whenever it is not
    // zero, so testing for 1 or for a positive value would drop real tokens.
    const std::vector<int64_t> any_nonzero_keeps = {7, -1, 1, 2, 0, 0, 0, 0};
    for (const auto* mask : {&zero_padding, &any_nonzero_keeps}) {
        const Encoding masked = encode_matrix(handle, padded, mask->data(), 1, 8);
        ASSERT_EQ(masked.status, KAVIO_OK) << captured_text();
        EXPECT_TRUE(same_vector(unpadded, masked.vectors.at(0)));
    }

    // Without a mask the padding ids are tokens of the row.
    const Encoding unmasked = encode_matrix(handle, padded, nullptr, 1, 8);
    ASSERT_EQ(unmasked.status, KAVIO_OK) << captured_text();
    const std::vector<int64_t> all_ones(8, 1);
    const Encoding all_kept = encode_matrix(handle, padded, all_ones.data(), 1, 8);
    ASSERT_EQ(all_kept.status, KAVIO_OK);
    // A null mask must act exactly like a mask of eight ones.
    EXPECT_TRUE(same_vector(all_kept.vectors.at(0), unmasked.vectors.at(0)));
    // The padding ids change the result once they count as tokens. Without this check the masked
    // cases above could pass even if padding had no effect at all.
    EXPECT_FALSE(same_vector(unpadded, unmasked.vectors.at(0), 1e-3f));
}

TEST_F(EmbeddingEncode, MaskedColumnsAreNotCheckedAgainstTheVocabulary) {
    kavio_Embedding* handle = open("bert_mean.gguf");
    ASSERT_NE(handle, nullptr);
    // The last two ids, -5 and 1000000, would be refused if they were kept, so success shows that
    // the mask is applied before the vocabulary check.
    const std::vector<int64_t> ids = {fx::kWpClsId, fx::kWpHello, fx::kWpWorld, fx::kWpSepId, -5, 1000000};
    const std::vector<int64_t> mask = {1, 1, 1, 1, 0, 0};
    const Encoding masked = encode_matrix(handle, ids, mask.data(), 1, 6);
    ASSERT_EQ(masked.status, KAVIO_OK) << captured_text();
    EXPECT_TRUE(same_vector(vectors_of(handle, {kHelloRow}).at(0), masked.vectors.at(0)));
}

TEST_F(EmbeddingEncode, IdsMustLieInTheVocabulary) {
    kavio_Embedding* handle = open("bert_mean.gguf");
    ASSERT_NE(handle, nullptr);
    const std::string vocab = std::to_string(fx::kWpVocabSize);
    struct Case {
        int64_t id;
        bool accepted;
    };
    // The accepted ids are the two ends of the range, 0 and the vocabulary size minus one; the
    // next value on either side is refused. The last case is 2^32, which would become 0, a valid
    // id, if it were cut to 32 bits before the check.
    const Case cases[] = {{0, true}, {fx::kWpVocabSize - 1, true}, {fx::kWpVocabSize, false}, {-1, false},
                          {int64_t{1} << 32, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        clear_log();
        // The tested id sits in the second row behind a good one. One bad id therefore refuses the
        // whole request, and an accepted request has to return two vectors.
        const Encoding result = encode(handle, {kHelloRow, {fx::kWpClsId, c.id, fx::kWpSepId}});
        const std::string line = "llama_cpp embedding: token id " + std::to_string(c.id) +
                                 " outside vocabulary of " + vocab + " (wrong tokenizer?)";
        if (c.accepted) {
            EXPECT_EQ(result.status, KAVIO_OK) << captured_text();
            EXPECT_EQ(result.vectors.size(), 2u);
        } else {
            EXPECT_EQ(result.status, KAVIO_ERROR_INVALID_ARGUMENT);
            // A refused request must not leave results in the output that a caller could take for
            // vectors.
            EXPECT_TRUE(result.output_cleared);
            EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, line)) << captured_text();
        }
    }
}

// A row of n copies of one token.
Row repeated(int64_t id, size_t n) { return Row(n, id); }

// Several cases hold two faults of different kinds. The message must name the fault in the lowest
// row, whichever kind it is, so the checks go row by row and not kind by kind.
TEST_F(EmbeddingEncode, FirstOffendingRowDecidesBeforeAnythingRuns) {
    kavio_Embedding* handle = open("bert_mean.gguf");
    ASSERT_NE(handle, nullptr);
    // The token is valid, so length is the only fault. With a trained context of 64 this row has
    // 65 tokens, one too many, while the next row has exactly 64 and must pass.
    const Row too_long = repeated(fx::kWpCat, fx::kBertTrainedContext + 1);
    const Row longest = repeated(fx::kWpCat, fx::kBertTrainedContext);
    const Row bad_id = {fx::kWpClsId, fx::kWpVocabSize, fx::kWpSepId};
    const Row empty = {};  // padded, all of it masked
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::string line;  // empty: accepted
    };
    const Case cases[] = {
        {"empty row between good rows", {kHelloRow, empty, kCatRow}, "llama_cpp embedding: row 1 has no unmasked tokens"},
        {"empty first row", {empty, kHelloRow}, "llama_cpp embedding: row 0 has no unmasked tokens"},
        {"long row before an empty one", {kHelloRow, too_long, empty},
         "llama_cpp embedding: row 1 has 65 tokens, model was trained for 64"},
        {"empty row before a bad id", {empty, bad_id}, "llama_cpp embedding: row 0 has no unmasked tokens"},
        {"bad id before a long row", {bad_id, too_long},
         "llama_cpp embedding: token id " + std::to_string(fx::kWpVocabSize) + " outside vocabulary of " +
             std::to_string(fx::kWpVocabSize) + " (wrong tokenizer?)"},
        {"long row alone", {too_long}, "llama_cpp embedding: row 0 has 65 tokens, model was trained for 64"},
        {"row of the trained length", {kHelloRow, longest}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        const Encoding result = encode(handle, c.rows);
        if (c.line.empty()) {
            EXPECT_EQ(result.status, KAVIO_OK) << captured_text();
            // An accepted case has no error line to compare and does make a context, so the checks
            // below do not apply to it.
            continue;
        }
        EXPECT_EQ(result.status, KAVIO_ERROR_INVALID_ARGUMENT);
        EXPECT_TRUE(result.output_cleared);
        const std::vector<LogLine> errors = lines_starting_with("llama_cpp embedding: ");
        // Exactly one line is expected even when two rows are bad: checking stops at the first
        // fault.
        ASSERT_EQ(errors.size(), 1u) << captured_text();
        EXPECT_EQ(errors[0].level, KAVIO_LOG_ERROR);
        EXPECT_EQ(errors[0].message, c.line);
        // Refused before a context was made or a batch run.
        EXPECT_TRUE(created_contexts().empty()) << captured_text();
    }
}

// A row's vector depends only on the row: each row starts at position 0 and
// sees only its own tokens, whatever shares the batch and in whatever order.
struct Model {
    const char* fixture;
    uint32_t pooling;
    std::vector<Row> rows;
    // Different rows give different vectors (not so for the first token of a
    // causal model: it sees only itself).
    bool distinct = true;
};

// The parameter interface is added to the session fixture, so the test has both its helpers and
// GetParam().
class RowIndependence : public EmbeddingSession, public ::testing::WithParamInterface<Model> {};

TEST_P(RowIndependence, RowVectorIsTheSameAloneInABatchAndAtAnyIndex) {
    const Model& model = GetParam();
    kavio_Embedding* handle = open(model.fixture, model.pooling);
    ASSERT_NE(handle, nullptr);
    const std::vector<Row>& rows = model.rows;
    const std::vector<Vector> batched = vectors_of(handle, rows);
    ASSERT_EQ(batched.size(), rows.size());
    // The same rows in the opposite order, so that a row's index and its neighbours change while
    // its content does not.
    std::vector<Row> reversed(rows.rbegin(), rows.rend());
    const std::vector<Vector> backwards = vectors_of(handle, reversed);
    ASSERT_EQ(backwards.size(), rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE(r);
        // The row encoded on its own is the reference for the batched, reversed and second-place
        // results.
        const std::vector<Vector> alone = vectors_of(handle, {rows[r]});
        ASSERT_EQ(alone.size(), 1u);
        EXPECT_TRUE(same_vector(alone[0], batched[r]));
        // Row r of n ends up at index n - 1 - r after the reversal: with five rows, row 1 is found
        // at index 3.
        EXPECT_TRUE(same_vector(alone[0], backwards[rows.size() - 1 - r]));
        // Behind a longer row, at index 1.
        const std::vector<Vector> behind = vectors_of(handle, {rows[(r + 1) % rows.size()], rows[r]});
        ASSERT_EQ(behind.size(), 2u);
        EXPECT_TRUE(same_vector(alone[0], behind[1]));
        // Starting below r visits each pair of rows once. The check guards against a backend that
        // returns one vector for every row, which would pass all the equality checks above.
        for (size_t other = 0; other < r; ++other) {
            if (model.distinct && rows[other] != rows[r]) {
                EXPECT_FALSE(same_vector(batched[other], batched[r], 1e-3f)) << other;
            }
        }
    }
}

// Rows of the llama fixture's own vocabulary (ids of oracle_chain.hpp): BOS
// "Hello world", BOS "the world", "world".
const std::vector<Row> kLlamaRows = {{1, 266, 271}, {1, 275, 271}, {271}, {1, 266, 271, 272, 275, 280, 284, 285}};
// The lengths are 8, 8, 4, 3 and 1, so batches mix equal, shorter and single-token rows. The list
// copies the rows defined above and must stay below them, since globals in one source file are
// initialised in order.
const std::vector<Row> kBertRows = {kCatRow, kDogRow, kHelloRow, kShortRow, {fx::kWpHello}};

INSTANTIATE_TEST_SUITE_P(
    Models, RowIndependence,
    ::testing::Values(Model{"bert_mean.gguf", KAVIO_EMBEDDING_POOLING_DEFAULT, kBertRows},
                      Model{"bert_mean.gguf", KAVIO_EMBEDDING_POOLING_CLS, kBertRows},
                      Model{"bert_nopool.gguf", KAVIO_EMBEDDING_POOLING_DEFAULT, kBertRows},
                      Model{"llama_embed.gguf", KAVIO_EMBEDDING_POOLING_DEFAULT, kLlamaRows},
                      // Mean and first-token pooling on a decoder need the whole
                      // row in one micro-batch.
                      Model{"llama_embed.gguf", KAVIO_EMBEDDING_POOLING_MEAN, kLlamaRows},
                      Model{"llama_embed.gguf", KAVIO_EMBEDDING_POOLING_CLS, kLlamaRows, false}),
    [](const ::testing::TestParamInfo<Model>& info) {
        // GoogleTest allows only letters, digits and underscores in these names, so the text from
        // the dot on is cut off: "bert_mean.gguf" becomes "bert_mean" plus "_pooling" and the
        // number. Names must also be unique, so a second entry with the same fixture and pooling
        // would clash.
        std::string name = info.param.fixture;
        name = name.substr(0, name.find('.')) + "_pooling" + std::to_string(info.param.pooling);
        return name;
    });

TEST_F(EmbeddingEncode, BackendMeanOfTokenVectorsEqualsModelMeanPooling) {
    // bert_nopool is bert_mean's encoder without pooling: opened with the
    // model default, the backend averages the per-token vectors itself.
    kavio_Embedding* own_mean = open("bert_nopool.gguf");
    // Asking for the mean explicitly takes the other route: the pooling is then done by llama.cpp
    // and not by the backend's own averaging.
    kavio_Embedding* llama_mean = open("bert_nopool.gguf", KAVIO_EMBEDDING_POOLING_MEAN);
    kavio_Embedding* model_mean = open("bert_mean.gguf");
    ASSERT_TRUE(own_mean != nullptr && llama_mean != nullptr && model_mean != nullptr);
    const std::vector<Row> rows = {kCatRow, kHelloRow, kShortRow, {fx::kWpHello}};
    const std::vector<Vector> expected = vectors_of(model_mean, rows);
    const std::vector<Vector> averaged = vectors_of(own_mean, rows);
    const std::vector<Vector> pooled = vectors_of(llama_mean, rows);
    // The sizes are asserted before the loop because it indexes all three results with the same r.
    ASSERT_EQ(averaged.size(), rows.size());
    ASSERT_EQ(pooled.size(), rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE(r);
        EXPECT_TRUE(same_vector(expected[r], averaged[r]));
        EXPECT_TRUE(same_vector(expected[r], pooled[r]));
    }
    // And the backend's average is not simply one token's vector.
    kavio_Embedding* first = open("bert_nopool.gguf", KAVIO_EMBEDDING_POOLING_CLS);
    ASSERT_NE(first, nullptr);
    // averaged[0] belongs to kCatRow, the first of the rows, so both vectors come from the same
    // tokens. A backend that merely returned the first token's vector would make them equal.
    EXPECT_FALSE(same_vector(vectors_of(first, {kCatRow}).at(0), averaged[0], 1e-3f));
}

TEST_F(EmbeddingEncode, LastTokenPoolingRunsOnTheDecoderModel) {
    kavio_Embedding* last = open("llama_embed.gguf", KAVIO_EMBEDDING_POOLING_LAST);
    kavio_Embedding* model_default = open("llama_embed.gguf");
    ASSERT_TRUE(last != nullptr && model_default != nullptr);
    const std::vector<Vector> vectors = vectors_of(last, kLlamaRows);
    ASSERT_EQ(vectors.size(), kLlamaRows.size());
    for (const Vector& v : vectors) {
        ASSERT_EQ(v.size(), static_cast<size_t>(fx::kLlamaEmbedWidth));
        // Comparisons with NaN are false, so unusable numbers could slip through the inequality
        // check below; they are ruled out here first.
        for (float x : v) ASSERT_TRUE(std::isfinite(x));
    }
    // Rows 0 and 1 end in the same token; causal attention still tells them apart.
    EXPECT_FALSE(same_vector(vectors[0], vectors[1], 1e-3f));
    // The model prescribes last-token pooling.
    const std::vector<Vector> prescribed = vectors_of(model_default, kLlamaRows);
    // Both handles are given the same rows, so equal sizes let the loop compare them index by
    // index.
    ASSERT_EQ(prescribed.size(), kLlamaRows.size());
    for (size_t r = 0; r < kLlamaRows.size(); ++r) EXPECT_TRUE(same_vector(vectors[r], prescribed[r])) << r;
}

TEST_F(EmbeddingEncode, NormalisedRowsHaveUnitLengthAndKeepTheirDirection) {
    for (const char* model : {"bert_mean.gguf", "bert_nopool.gguf", "llama_embed.gguf"}) {
        SCOPED_TRACE(model);
        // Token ids only have meaning within a model's own vocabulary, so the rows follow the
        // model. The name is turned into a std::string because == on two char pointers would
        // compare addresses.
        const std::vector<Row>& rows = std::string(model) == "llama_embed.gguf" ? kLlamaRows : kBertRows;
        // Two handles on the same model differ only in the normalise flag, so the raw vectors show
        // what the normalised ones should be.
        kavio_Embedding* raw = open(model);
        kavio_Embedding* unit = open(model, KAVIO_EMBEDDING_POOLING_DEFAULT, true);
        ASSERT_TRUE(raw != nullptr && unit != nullptr);
        const std::vector<Vector> plain = vectors_of(raw, rows);
        const std::vector<Vector> scaled = vectors_of(unit, rows);
        ASSERT_EQ(plain.size(), rows.size());
        ASSERT_EQ(scaled.size(), rows.size());
        for (size_t r = 0; r < rows.size(); ++r) {
            SCOPED_TRACE(r);
            EXPECT_NEAR(norm(scaled[r]), 1.0, 1e-5);
            const double length = norm(plain[r]);
            // The length is a divisor below, so a zero vector has to stop the test here.
            ASSERT_GT(length, 0.0);
            // A raw vector of length exactly 1 would look the same with and without normalisation,
            // and the comparison would then show nothing.
            EXPECT_NE(std::fabs(length - 1.0), 0.0);  // scaling is visible
            Vector expected = plain[r];
            // Dividing by the length changes the scale and not the direction: a vector (3, 4) has
            // length 5 and becomes (0.6, 0.8). Unit length alone would also hold for a vector
            // pointing elsewhere.
            for (float& x : expected) x = static_cast<float>(x / length);
            EXPECT_TRUE(same_vector(expected, scaled[r]));
        }
    }
}

TEST_F(EmbeddingEncode, ModelThatPoolsByRankIsRefused) {
    // A reranker opened with its own pooling yields scores, not vectors.
    kavio_Embedding* rank = open("reranker.gguf");
    // Opening must succeed: the refusal comes only when the handle is asked to encode.
    ASSERT_NE(rank, nullptr);
    const Encoding refused = encode(rank, {kHelloRow});
    EXPECT_EQ(refused.status, KAVIO_ERROR_INVALID_EMBEDDING_OUTPUT);
    EXPECT_TRUE(refused.output_cleared);
    // Only the beginning of the message is matched, so the wording after it may change without
    // breaking the test.
    EXPECT_FALSE(lines_starting_with("llama_cpp embedding: model pools by rank").empty()) << captured_text();

    // With a vector pooling asked for, its encoder gives bert_mean's vectors
    // (same weights).
    kavio_Embedding* mean = open("reranker.gguf", KAVIO_EMBEDDING_POOLING_MEAN);
    kavio_Embedding* reference = open("bert_mean.gguf");
    ASSERT_TRUE(mean != nullptr && reference != nullptr);
    EXPECT_TRUE(same_vector(vectors_of(reference, {kHelloRow}).at(0), vectors_of(mean, {kHelloRow}).at(0)));
}

}  // namespace
}  // namespace llama_e2e
