// The KV cache carried between generations on one handle: reuse of the common
// prefix, trimming to n_past, and the checks on pre-tokenized prompts.
#include <gtest/gtest.h>

#include <string>

#include "plugin_session.hpp"

namespace llama_e2e {
namespace {

using PrefixReuse = PluginSession;

// Six token ids beginning with BOS (1). The expected reuse counts below are derived from this
// length and order.
const std::vector<int32_t> kPrompt = {1, 266, 271, 272, 275, 278};

// The whole prompt is already cached on the second run, yet its last token must be evaluated again
// to obtain the logits for the first new token: 6 tokens give 5 reused and 1 evaluated.
TEST_F(PrefixReuse, SameTokensTwiceEvaluateOnlyTheLast) {
    kavio_LLM* handle = load("random.gguf");
    ASSERT_NE(handle, nullptr);
    Request request;
    request.tokens = kPrompt;
    request.max_tokens = 12;
    const Generation first = generate(handle, request);
    ASSERT_EQ(first.status, KAVIO_OK);
    // An empty cache has nothing to share, so the first run must log no reuse line; the comparison
    // below therefore sees the second run's line alone.
    EXPECT_TRUE(reuse_lines().empty());
    const Generation second = generate(handle, request);
    ASSERT_EQ(second.status, KAVIO_OK);
    EXPECT_EQ(reuse_lines(), std::vector<std::string>{"llama_cpp: prefix cache reused 5 tokens, evaluating 1"});
    EXPECT_EQ(second.text, first.text);
    // The count covers the full prompt, including the 5 tokens that came from the cache.
    EXPECT_EQ(second.output.prompt_tokens, 6);
}

TEST_F(PrefixReuse, ResentHistoryWithMoreTextMatchesAFreshHandle) {
    kavio_LLM* used = load("random.gguf");
    kavio_LLM* fresh = load("random.gguf");
    ASSERT_NE(used, nullptr);
    ASSERT_NE(fresh, nullptr);
    Request turn;
    turn.prompt = "Hello world, the";
    turn.max_tokens = 8;
    const Generation first = generate(used, turn);
    ASSERT_EQ(first.status, KAVIO_OK);

    // The next turn resends the history with the answer and more text.
    turn.prompt = "Hello world, the" + first.text + " caf\xC3\xA9 is open.";
    // Drops the lines of the first turn, so that the single line expected below belongs to the
    // second.
    clear_log();
    const Generation continued = generate(used, turn);
    ASSERT_EQ(continued.status, KAVIO_OK);
    const std::vector<std::string> reused = reuse_lines();
    ASSERT_EQ(reused.size(), 1u) << captured_text();
    // At least BOS, "▁Hello", "▁world" and "," stayed cached.
    const std::string prefix = "llama_cpp: prefix cache reused ";
    // std::stoi reads the digits right after the prefix and stops at the space before "tokens".
    EXPECT_GE(std::stoi(reused[0].substr(prefix.size())), 4) << reused[0];

    // The fresh handle evaluates the same text from nothing, so equal output shows that reuse
    // saves work without changing the result.
    const Generation reference = generate(fresh, turn);
    ASSERT_EQ(reference.status, KAVIO_OK);
    EXPECT_EQ(continued.text, reference.text);
    EXPECT_EQ(continued.output.prompt_tokens, reference.output.prompt_tokens);
}

TEST_F(PrefixReuse, DivergingPromptKeepsOnlyTheCommonPrefix) {
    kavio_LLM* used = load("random.gguf");
    kavio_LLM* fresh = load("random.gguf");
    ASSERT_NE(used, nullptr);
    ASSERT_NE(fresh, nullptr);
    Request request;
    request.tokens = kPrompt;
    request.max_tokens = 4;
    ASSERT_EQ(generate(used, request).status, KAVIO_OK);
    // Shares 1, 266 and 271 with kPrompt and differs at the fourth token (280 against 272), so 3
    // are reused and the other 4 of 7 evaluated. The stale tail, including the first answer, must
    // be dropped from the cache.
    request.tokens = {1, 266, 271, 280, 284, 285, 261};
    const Generation diverged = generate(used, request);
    ASSERT_EQ(diverged.status, KAVIO_OK);
    EXPECT_EQ(reuse_lines(), std::vector<std::string>{"llama_cpp: prefix cache reused 3 tokens, evaluating 4"});
    EXPECT_EQ(diverged.text, generate(fresh, request).text);
}

TEST_F(PrefixReuse, OutOfVocabularyTokensAreRefused) {
    kavio_LLM* handle = load("oracle.gguf");
    ASSERT_NE(handle, nullptr);
    kavio_LlmModelInfo info{};
    ASSERT_EQ(kavio_llm_get_model_info(handle, &info), KAVIO_OK);
    // The first id past the vocabulary, a negative id, and one far outside. Two of the rows begin
    // with valid ids, so checking the first token alone would not be enough.
    const std::vector<int32_t> cases[] = {{1, info.vocab_size}, {-1}, {1, 266, 100000}};
    for (const std::vector<int32_t>& tokens : cases) {
        SCOPED_TRACE(::testing::PrintToString(tokens));
        Request request;
        request.tokens = tokens;
        const Generation g = generate(handle, request);
        EXPECT_EQ(g.status, KAVIO_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(g.finish, "");
    }
    // Nothing was evaluated; the last valid id (".", followed by "▁") is accepted.
    Request request;
    // Starts with the same 1 as two refused prompts. Had either been evaluated up to its bad id,
    // that token would be reused here and logged.
    request.tokens = {1, info.vocab_size - 1};
    request.max_tokens = 1;
    const Generation g = generate(handle, request);
    EXPECT_EQ(g.status, KAVIO_OK);
    EXPECT_EQ(g.text, " ");
    EXPECT_TRUE(reuse_lines().empty());
}

TEST_F(PrefixReuse, NPastTrimsTheCacheOrIsRefused) {
    kavio_LLM* used = load("random.gguf");
    kavio_LLM* fresh = load("random.gguf");
    ASSERT_NE(used, nullptr);
    ASSERT_NE(fresh, nullptr);
    Request request;
    request.tokens = {1, 266};
    request.max_tokens = 1;
    const Generation first = generate(used, request);
    ASSERT_EQ(first.status, KAVIO_OK);
    // The prompt and at most one generated token are cached.
    const int64_t cached = 2 + first.output.generated_tokens;

    // At most 2 + 1 = 3 tokens are cached, so 5 points past the end of the cache.
    request.n_past = 5;
    EXPECT_EQ(generate(used, request).status, KAVIO_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR,
                         "llama_cpp: n_past=5 is invalid for " + std::to_string(cached) + " cached tokens"))
        << captured_text();
    request.n_past = -1;
    EXPECT_EQ(generate(used, request).status, KAVIO_ERROR_INVALID_ARGUMENT);

    // Trimmed to BOS, the cache then shares only that token with the prompt
    // (without the trim it would share two).
    clear_log();
    request.tokens = kPrompt;
    // Keeps one cached token, so 5 of the 6 prompt tokens are evaluated. It also shows that the
    // two refused calls left the cache usable.
    request.n_past = 1;
    request.max_tokens = 8;
    const Generation trimmed = generate(used, request);
    ASSERT_EQ(trimmed.status, KAVIO_OK);
    EXPECT_EQ(reuse_lines(), std::vector<std::string>{"llama_cpp: prefix cache reused 1 tokens, evaluating 5"});
    // The fresh handle has an empty cache, where an n_past of 1 would itself be out of range.
    request.n_past = 0;
    EXPECT_EQ(trimmed.text, generate(fresh, request).text);
}

}  // namespace
}  // namespace llama_e2e
