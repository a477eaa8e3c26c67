// Exact greedy text, counts and finish reasons from the oracle model, whose
// continuation of any prompt is known token by token.
#include <gtest/gtest.h>

#include <string>

#include "oracle_chain.hpp"
#include "plugin_session.hpp"

namespace llama_e2e {
namespace {

namespace fx = kavio::fixtures;

using OracleGeneration = PluginSession;

struct Continuation {
    const char* prompt;
    std::string text;
    int64_t prompt_tokens;
    int64_t generated_tokens;
};

TEST_F(OracleGeneration, TextPromptsContinueAlongTheChainUntilEos) {
    kavio_LLM* handle = load("oracle.gguf");
    ASSERT_NE(handle, nullptr);
    const Continuation cases[] = {
        // BOS + "▁Hello"; fourteen chain tokens follow before EOS.
        {"Hello", fx::kContinuationAfterHello, 2, 14},
        // BOS + five chain tokens; the rest of the chain follows.
        {"Hello world, the", " caf\xC3\xA9 is open. \xF0\x9F\x98\x80", 5, 11},
        // "▁" and three byte tokens: a byte off the chain is followed by the whole chain.
        {"xyz", std::string(" ") + fx::kChainText, 5, 15},
    };
    for (const Continuation& c : cases) {
        SCOPED_TRACE(c.prompt);
        ASSERT_EQ(kavio_llm_reset(handle), KAVIO_OK);
        Request request;
        request.prompt = c.prompt;
        const Generation g = generate(handle, request);
        ASSERT_EQ(g.status, KAVIO_OK);
        EXPECT_EQ(g.text, c.text);
        EXPECT_EQ(g.finish, "eos");
        EXPECT_EQ(g.output.prompt_tokens, c.prompt_tokens);
        EXPECT_EQ(g.output.generated_tokens, c.generated_tokens);
    }
}

TEST_F(OracleGeneration, PretokenizedPromptMatchesTheTextPrompt) {
    kavio_LLM* handle = load("oracle.gguf");
    ASSERT_NE(handle, nullptr);
    Request request;
    request.tokens = {fx::kBosId, fx::kChainStartId};
    const Generation g = generate(handle, request);
    ASSERT_EQ(g.status, KAVIO_OK);
    EXPECT_EQ(g.text, fx::kContinuationAfterHello);
    EXPECT_EQ(g.finish, "eos");
    EXPECT_EQ(g.output.prompt_tokens, 2);
}

TEST_F(OracleGeneration, ModelWithoutBosStartsAtTheFirstWord) {
    kavio_LLM* handle = load("oracle_nobos.gguf");
    ASSERT_NE(handle, nullptr);
    Request request;
    request.prompt = "Hello";
    const Generation g = generate(handle, request);
    ASSERT_EQ(g.status, KAVIO_OK);
    EXPECT_EQ(g.text, fx::kContinuationAfterHello);
    EXPECT_EQ(g.output.prompt_tokens, 1);
    EXPECT_EQ(g.output.generated_tokens, 14);
}

struct Ending {
    const char* name;
    int32_t max_tokens;
    std::vector<std::string> stops;
    std::string text;
    const char* finish;
    int64_t generated_tokens;
};

TEST_F(OracleGeneration, FinishReasons) {
    kavio_LLM* handle = load("oracle.gguf");
    ASSERT_NE(handle, nullptr);
    const Ending cases[] = {
        {"max tokens", 3, {}, " world, the", "length", 3},
        {"one token", 1, {}, " world", "length", 1},
        // Stopped after the token that completes "é" (six tokens).
        {"stop string over byte tokens", 0, {"caf\xC3\xA9"}, " world, the ", "stop_sequence", 6},
        {"earliest of two stops", 0, {"open", "is"}, " world, the caf\xC3\xA9 ", "stop_sequence", 7},
        {"stop that never occurs", 0, {"closed", ""}, fx::kContinuationAfterHello, "eos", 14},
        // max_tokens cuts inside "é": the lone first byte is dropped.
        {"length inside a character", 5, {}, " world, the caf", "length", 5},
        {"end of chain equals max tokens", 14, {}, fx::kContinuationAfterHello, "length", 14},
    };
    for (const Ending& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(kavio_llm_reset(handle), KAVIO_OK);
        Request request;
        request.prompt = "Hello";
        request.max_tokens = c.max_tokens;
        request.stops = c.stops;
        const Generation g = generate(handle, request);
        ASSERT_EQ(g.status, KAVIO_OK);
        EXPECT_EQ(g.text, c.text);
        EXPECT_EQ(g.finish, c.finish);
        EXPECT_EQ(g.output.generated_tokens, c.generated_tokens);
    }
}

TEST_F(OracleGeneration, TimingsAndRatesAgree) {
    kavio_LLM* handle = load("oracle.gguf");
    ASSERT_NE(handle, nullptr);
    Request request;
    request.prompt = "Hello";
    const Generation g = generate(handle, request);
    ASSERT_EQ(g.status, KAVIO_OK);
    const kavio_LlmGenerateOutput& o = g.output;
    EXPECT_EQ(o.time_to_first_token_us, o.prompt_time_us);
    EXPECT_GE(o.prompt_time_us, 0);
    EXPECT_GE(o.decode_time_us, 0);
    if (o.prompt_time_us > 0) {
        EXPECT_DOUBLE_EQ(o.prompt_tokens_per_second, 2.0 * 1e6 / static_cast<double>(o.prompt_time_us));
    }
    if (o.decode_time_us > 0) {
        EXPECT_DOUBLE_EQ(o.decode_tokens_per_second, 14.0 * 1e6 / static_cast<double>(o.decode_time_us));
    }
}

}  // namespace
}  // namespace llama_e2e
