// The attention timing behind the plugin's CPU rule: both graphs run on ggml's
// CPU backend for the head shapes real models have, and shapes it cannot time
// are refused instead of handed to ggml (whose asserts would abort).
#include <gtest/gtest.h>

#include "placement/attention_timing.hpp"

namespace kavio::llama_plugin {
namespace {

TEST(AttentionTiming, BothPathsRunForRealHeadShapes) {
    const AttentionShape shapes[] = {
        {64, 64, 16, 16},   // no grouping
        {64, 64, 16, 4},    // 4 query heads per key/value head
        {128, 128, 8, 1},   // one key/value head
        {128, 64, 8, 2},    // values narrower than keys
    };
    for (const AttentionShape& shape : shapes) {
        SCOPED_TRACE(testing::Message() << shape.head_k << "/" << shape.head_v << " " << shape.n_head << "/"
                                        << shape.n_head_kv);
        const std::optional<AttentionTimes> times = time_attention_turn(shape, 2);
        ASSERT_TRUE(times.has_value());
        EXPECT_GT(times->plain_us, 0);
        EXPECT_GT(times->flash_us, 0);
    }
}

TEST(AttentionTiming, ShapesItCannotTimeAreRefused) {
    const AttentionShape shapes[] = {
        {},                                        // unknown
        {64, 64, 6, 4},                            // query heads not a multiple of key/value heads
        {kMaxTimedHeadWidth + 1, 64, 8, 8},        // key width past the bound
        {64, 64, kMaxTimedHeads + 8, 8},           // head count past the bound
        {64, 0, 8, 8},                             // no value width
    };
    for (const AttentionShape& shape : shapes) {
        EXPECT_FALSE(time_attention_turn(shape, 2).has_value());
    }
    EXPECT_FALSE(time_attention_turn({64, 64, 8, 8}, 0).has_value());
}

}  // namespace
}  // namespace kavio::llama_plugin
