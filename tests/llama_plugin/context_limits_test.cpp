// A full context: shifted on a model that can shift, refused or ended on a
// recurrent model that cannot.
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

}  // namespace
}  // namespace llama_e2e
