// A full context: shifted on a model that can shift, refused or ended on a
// recurrent model that cannot; a prompt that does not fit refused on both.
#include <gtest/gtest.h>

#include <string>

#include "plugin_session.hpp"

namespace llama_e2e {
namespace {

using ContextLimits = PluginSession;

struct Shift {
    int32_t n_keep;
    std::string line;  // the first shift's log line
};

TEST_F(ContextLimits, LongGenerationShiftsTheContextAndGoesOn) {
    // llama.cpp rounds the requested 64 up to a context of 256 tokens. With
    // six prompt tokens the context is full after 250 generated tokens.
    const Shift cases[] = {
        // Default keep count 4: half of the 252 tokens after the head go.
        {0, "llama_cpp: context shift evicted 126 tokens (head 4, cached 256 -> 130)"},
        {10, "llama_cpp: context shift evicted 123 tokens (head 10, cached 256 -> 133)"},
    };
    // A grammar that never completes keeps the end-of-generation token out.
    kavio_SamplerConfig endless{};
    endless.grammar = "root ::= [a-z ] root";
    for (const Shift& c : cases) {
        SCOPED_TRACE(c.n_keep);
        kavio_LLM* handle = load("random.gguf", 64);
        ASSERT_NE(handle, nullptr);
        clear_log();
        Request request;
        request.tokens = {1, 266, 271, 272, 275, 278};
        request.max_tokens = 300;
        request.n_keep = c.n_keep;
        request.sampler = &endless;
        const Generation g = generate(handle, request);
        ASSERT_EQ(g.status, KAVIO_OK) << captured_text();
        EXPECT_EQ(g.finish, "length") << g.text;
        EXPECT_EQ(g.output.generated_tokens, 300);
        const std::vector<LogLine> shifts = lines_starting_with("llama_cpp: context shift evicted ");
        ASSERT_EQ(shifts.size(), 1u) << captured_text();
        EXPECT_EQ(shifts[0].message, c.line);
        EXPECT_EQ(shifts[0].level, KAVIO_LOG_INFO);
    }
}

TEST_F(ContextLimits, RecurrentModelRefusesAPromptLongerThanItsContext) {
    kavio_LLM* handle = load("recurrent.gguf");
    ASSERT_NE(handle, nullptr);
    Request request;
    request.tokens.assign(257, 266);
    request.tokens[0] = 1;
    const Generation g = generate(handle, request);
    EXPECT_EQ(g.status, KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR,
                         "llama_cpp: prompt would exceed context (used=0, prompt=257, capacity=256)"))
        << captured_text();
}

TEST_F(ContextLimits, RecurrentModelFilledByThePromptStopsAtOnce) {
    kavio_LLM* handle = load("recurrent.gguf");
    ASSERT_NE(handle, nullptr);
    Request request;
    request.tokens.assign(256, 266);
    request.tokens[0] = 1;
    request.stream = true;
    const Generation g = generate(handle, request);
    ASSERT_EQ(g.status, KAVIO_OK) << captured_text();
    EXPECT_EQ(g.finish, "context_length");
    EXPECT_EQ(g.output.generated_tokens, 0);
    EXPECT_EQ(g.output.prompt_tokens, 256);
    EXPECT_EQ(g.text, "");
    EXPECT_TRUE(g.pieces.empty());
    EXPECT_TRUE(lines_starting_with("llama_cpp: context shift evicted ").empty());
}

// A prompt of n tokens: BOS, then "Hello" tokens.
std::vector<int32_t> prompt_of(size_t n) {
    std::vector<int32_t> tokens(n, 266);
    tokens[0] = 1;
    return tokens;
}

TEST_F(ContextLimits, PromptLongerThanTheContextIsRefusedWhateverTheBatch) {
    // Each case has 256 cells for its sequence: n_ctx 256, or 512 split
    // between two sequences. A context shift makes room for generated
    // tokens, never for the prompt, so the batch it is evaluated in does
    // not matter.
    struct Case {
        const char* fixture;
        int32_t n_ctx, n_batch, n_seq_max;
        size_t prompt;
        int32_t status;
    };
    const Case cases[] = {
        {"oracle.gguf", 256, 0, 0, 257, KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED},
        {"oracle.gguf", 256, 64, 0, 257, KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED},
        {"oracle.gguf", 256, 64, 0, 4000, KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED},
        {"oracle.gguf", 512, 0, 2, 257, KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED},
        {"oracle.gguf", 512, 64, 2, 257, KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED},
        {"recurrent.gguf", 512, 64, 2, 257, KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED},
        {"oracle.gguf", 256, 64, 0, 256, KAVIO_OK},
        {"oracle.gguf", 512, 64, 2, 256, KAVIO_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " n_ctx " + std::to_string(c.n_ctx) + " n_batch " +
                     std::to_string(c.n_batch) + " n_seq_max " + std::to_string(c.n_seq_max) + " prompt " +
                     std::to_string(c.prompt));
        kavio_LlmCreateInput input = create_input(fixture(c.fixture), c.n_ctx);
        input.n_batch = c.n_batch;
        input.n_seq_max = c.n_seq_max;
        kavio_LLM* handle = nullptr;
        ASSERT_EQ(create(input, &handle), KAVIO_OK) << captured_text();
        clear_log();
        Request request;
        request.tokens = prompt_of(c.prompt);
        request.max_tokens = 2;
        const Generation g = generate(handle, request);
        EXPECT_EQ(g.status, c.status) << captured_text();
        if (c.status == KAVIO_OK) continue;
        EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, "llama_cpp: prompt would exceed context (used=0, prompt=" +
                                                     std::to_string(c.prompt) + ", capacity=256)"))
            << captured_text();
        // Refused before anything was evaluated.
        EXPECT_TRUE(lines_starting_with("llama_cpp: context shift evicted ").empty()) << captured_text();
        EXPECT_TRUE(lines_starting_with("llama_cpp: decode failed").empty()) << captured_text();
    }
}

TEST_F(ContextLimits, GenerationEndsAtItsSequencesShareOfTheContext) {
    // n_ctx 512 for two sequences leaves 256 cells to the one generation
    // uses; a model that cannot shift ends there with what it generated.
    kavio_LlmCreateInput input = create_input(fixture("recurrent.gguf"), 512);
    input.n_seq_max = 2;
    kavio_LLM* handle = nullptr;
    ASSERT_EQ(create(input, &handle), KAVIO_OK) << captured_text();
    kavio_SamplerConfig endless{};
    endless.grammar = "root ::= [a-z ] root";
    Request request;
    request.tokens = prompt_of(250);
    request.max_tokens = 300;
    request.sampler = &endless;
    request.stream = true;
    const Generation g = generate(handle, request);
    ASSERT_EQ(g.status, KAVIO_OK) << captured_text();
    EXPECT_EQ(g.finish, "context_length");
    EXPECT_EQ(g.output.generated_tokens, 6);
    EXPECT_FALSE(g.text.empty());
    std::string streamed;
    for (const std::string& piece : g.pieces) streamed += piece;
    EXPECT_EQ(streamed, g.text);
}

}  // namespace
}  // namespace llama_e2e
