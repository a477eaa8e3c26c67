// Vectors have the model's output width, which a model with a projection
// after pooling declares below its hidden width (embedding_length_out).
#include <gtest/gtest.h>

#include "embedding_session.hpp"
#include "narrow_output.hpp"

namespace llama_e2e {
namespace {

using EmbeddingWidth = EmbeddingSession;

constexpr int64_t kWord = fx::kNarrowFirstWordId;
// Seven and three tokens, so in a shared batch kShort carries four padded positions that must not
// affect its vector.
const Row kLong = {1, kWord, kWord + 4, kWord + 9, kWord + 2, kWord + 7, kWord + 1};
const Row kShort = {1, kWord + 3, kWord + 5};

// Encodes both rows together and alone under each pooling, then compares the poolings with one
// another and with a normalizing handle.
TEST_F(EmbeddingWidth, VectorsHaveTheOutputWidthWhateverThePooling) {
    struct Case {
        const char* name;
        uint32_t pooling;
    };
    const Case cases[] = {
        {"mean by llama.cpp", KAVIO_EMBEDDING_POOLING_MEAN},
        {"model's own (none): the backend's mean of the token vectors", KAVIO_EMBEDDING_POOLING_DEFAULT},
        {"last token", KAVIO_EMBEDDING_POOLING_LAST},
    };
    // Filled in the order of cases: 0 is mean, 1 the model's default, 2 last token. The assertions
    // in the loop end the test early, so the lookups below find all three entries.
    std::vector<std::vector<Vector>> by_pooling;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kavio_Embedding* handle = open("narrow_out.gguf", c.pooling);
        ASSERT_NE(handle, nullptr);
        const Encoding batch = encode(handle, {kLong, kShort});
        ASSERT_EQ(batch.status, KAVIO_OK) << captured_text();
        ASSERT_EQ(batch.vectors.size(), 2u);
        const std::vector<Vector> alone = {vectors_of(handle, {kLong}).at(0), vectors_of(handle, {kShort}).at(0)};
        for (size_t r = 0; r < 2; ++r) {
            EXPECT_EQ(batch.vectors[r].size(), static_cast<size_t>(fx::kNarrowOutputWidth));
            EXPECT_TRUE(same_vector(alone[r], batch.vectors[r])) << "row " << r;
        }
        // Without this, a model that returned one constant vector would pass the comparisons
        // above.
        EXPECT_FALSE(same_vector(alone[0], alone[1], 1e-3f)) << "rows of different tokens gave one vector";
        by_pooling.push_back(alone);
    }
    // The projection is affine, so projecting the mean hidden state (llama.cpp)
    // equals the mean of the projected token vectors (the backend's own).
    for (size_t r = 0; r < 2; ++r) EXPECT_TRUE(same_vector(by_pooling[0][r], by_pooling[1][r], 1e-4f)) << r;
    // Mean and last token must differ, or the pooling argument would have had no effect.
    EXPECT_FALSE(same_vector(by_pooling[0][0], by_pooling[2][0], 1e-3f));

    // Normalization is chosen when a handle is created, so this needs a handle of its own.
    kavio_Embedding* normalized = open("narrow_out.gguf", KAVIO_EMBEDDING_POOLING_MEAN, true);
    ASSERT_NE(normalized, nullptr);
    const Vector unit = vectors_of(normalized, {kLong}).at(0);
    ASSERT_EQ(unit.size(), static_cast<size_t>(fx::kNarrowOutputWidth));
    EXPECT_NEAR(norm(unit), 1.0, 1e-5);
    Vector scaled = by_pooling[0][0];
    // The norm is taken from the stored vector, not from scaled, whose norm changes as the loop
    // rewrites it.
    for (float& x : scaled) x = static_cast<float>(x / norm(by_pooling[0][0]));
    EXPECT_TRUE(same_vector(scaled, unit));
}

}  // namespace
}  // namespace llama_e2e
