// Sampler settings: the refusals, and which settings keep output reproducible.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "oracle_chain.hpp"
#include "plugin_session.hpp"

namespace llama_e2e {
namespace {

using SamplerSettings = PluginSession;

// One row of the refusal table: a config, the status generate() must return for it and, where the
// parser is involved, the error line expected in the log.
struct Refusal {
    const char* name;
    kavio_SamplerConfig sampler;
    int32_t status;
    std::string log;  // an error line that must appear; "" = none required
    bool log_is_prefix = false;  // the line goes on with the parser's message
};

// Starts from an all-zero config and lets the callback change it, so a row differs from the
// defaults only in the fields it names. The parameter is a plain function pointer, so only lambdas
// without captures can be passed.
kavio_SamplerConfig with(void (*change)(kavio_SamplerConfig&)) {
    kavio_SamplerConfig config{};
    change(config);
    return config;
}

TEST_F(SamplerSettings, InvalidSettingsAreRefusedBeforeGenerating) {
    kavio_LLM* handle = load("oracle.gguf");
    ASSERT_NE(handle, nullptr);
    // Static so that the captureless lambda below can name it. The config keeps the pointer from
    // c_str(), so the string must stay unchanged until the loop has finished.
    static std::string missing_grammar;
    // Assigned apart from the declaration, because a static's initializer runs only once while the
    // test body may be repeated in one process. It must come before the table, whose
    // initialization already calls the lambda.
    missing_grammar = temp_path("no_such_grammar.gbnf");
    const Refusal cases[] = {
        {"top_p above one", with([](kavio_SamplerConfig& c) { c.top_p = 1.5f; }),
         KAVIO_ERROR_INVALID_ARGUMENT, ""},
        {"NaN temperature",
         with([](kavio_SamplerConfig& c) { c.temperature = std::numeric_limits<float>::quiet_NaN(); }),
         KAVIO_ERROR_INVALID_ARGUMENT, ""},
        {"negative temperature", with([](kavio_SamplerConfig& c) { c.temperature = -0.5f; }),
         KAVIO_ERROR_INVALID_ARGUMENT, ""},
        {"negative top_k", with([](kavio_SamplerConfig& c) { c.top_k = -1; }),
         KAVIO_ERROR_INVALID_ARGUMENT, ""},
        {"min_p above one", with([](kavio_SamplerConfig& c) { c.min_p = 1.01f; }),
         KAVIO_ERROR_INVALID_ARGUMENT, ""},
        {"infinite presence penalty",
         with([](kavio_SamplerConfig& c) { c.presence_penalty = std::numeric_limits<float>::infinity(); }),
         KAVIO_ERROR_INVALID_ARGUMENT, ""},
        {"two grammar sources",
         with([](kavio_SamplerConfig& c) {
             // This grammar is well formed by itself, so the refusal comes from combining it with
             // json_mode.
             c.grammar = "root ::= \"a\"";
             c.json_mode = true;
         }),
         KAVIO_ERROR_INVALID_ARGUMENT, ""},
        {"missing grammar file", with([](kavio_SamplerConfig& c) { c.grammar_path = missing_grammar.c_str(); }),
         KAVIO_ERROR_FILE_NOT_FOUND, ""},
        {"invalid GBNF", with([](kavio_SamplerConfig& c) { c.grammar = "root ::= (\"a\""; }),
         KAVIO_ERROR_INVALID_ARGUMENT, "llama_cpp: invalid GBNF grammar"},
        {"grammar without root", with([](kavio_SamplerConfig& c) { c.grammar = "start ::= \"a\""; }),
         KAVIO_ERROR_INVALID_ARGUMENT, "llama_cpp: invalid GBNF grammar"},
        {"schema that is not JSON", with([](kavio_SamplerConfig& c) { c.json_schema = "{"; }),
         KAVIO_ERROR_INVALID_ARGUMENT, "llama_cpp: JSON Schema rejected: ", true},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        // Two rows expect the same GBNF line; without clearing, the first row's line would satisfy
        // the second.
        clear_log();
        Request request;
        request.prompt = "Hello";
        request.sampler = &c.sampler;
        request.stream = true;
        const Generation g = generate(handle, request);
        EXPECT_EQ(g.status, c.status);
        EXPECT_EQ(g.finish, "");
        EXPECT_TRUE(g.pieces.empty());
        if (c.log_is_prefix) {
            const std::vector<LogLine> lines = lines_starting_with(c.log);
            // Fatal, because lines[0] is read next; a failure here also ends the remaining rows.
            ASSERT_FALSE(lines.empty()) << captured_text();
            EXPECT_EQ(lines[0].level, KAVIO_LOG_ERROR);
            // A log line equal to the bare prefix would have the same size, so strictly greater
            // means that some parser text follows it.
            EXPECT_GT(lines[0].message.size(), c.log.size()) << "the parser's message is missing";
        } else if (!c.log.empty()) {
            EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, c.log)) << captured_text();
        }
        // Nothing was evaluated: the cache is still empty.
        EXPECT_TRUE(reuse_lines().empty());
    }
    // The handle still generates.
    Request request;
    request.prompt = "Hello";
    request.max_tokens = 1;
    EXPECT_EQ(generate(handle, request).text, " world");
}

// Gives the prompt as token ids, so these tests don't depend on tokenizing text. The sampler
// pointer is stored, not the config, so the config must outlive the generate() call; null leaves
// the sampler unset.
Request random_request(const kavio_SamplerConfig* sampler) {
    Request request;
    request.tokens = {1, 266, 271, 272};
    request.max_tokens = 24;
    request.sampler = sampler;
    return request;
}

TEST_F(SamplerSettings, ZeroTemperatureIsGreedyWhateverTopKAndSeed) {
    kavio_LLM* handle = load("random.gguf");
    ASSERT_NE(handle, nullptr);
    const Generation greedy = generate(handle, random_request(nullptr));
    ASSERT_EQ(greedy.status, KAVIO_OK);
    // Two empty texts would compare equal and prove nothing.
    ASSERT_FALSE(greedy.text.empty());
    kavio_SamplerConfig config{};
    config.temperature = 0.0f;
    // top_k and seed are set to nonzero values that could alter a random draw; with temperature 0
    // the text must still match the run without a sampler.
    config.top_k = 40;
    config.seed = 7;
    for (int run = 0; run < 2; ++run) {
        // Empties the handle's state so that each run starts from the same point as the baseline.
        ASSERT_EQ(kavio_llm_reset(handle), KAVIO_OK);
        const Generation g = generate(handle, random_request(&config));
        ASSERT_EQ(g.status, KAVIO_OK);
        EXPECT_EQ(g.text, greedy.text);
    }
}

// Checks repeatability in two ways: a against b compares two separate handles, and a against c
// compares one handle before and after a reset. The seed is the same in all three runs.
TEST_F(SamplerSettings, FixedSeedRepeatsTheDraw) {
    kavio_LLM* first = load("random.gguf");
    kavio_LLM* second = load("random.gguf");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    kavio_SamplerConfig config{};
    config.temperature = 1.5f;
    config.top_p = 0.95f;
    config.seed = 42;
    const Generation a = generate(first, random_request(&config));
    const Generation b = generate(second, random_request(&config));
    ASSERT_EQ(kavio_llm_reset(first), KAVIO_OK);
    const Generation c = generate(first, random_request(&config));
    ASSERT_EQ(a.status, KAVIO_OK);
    EXPECT_EQ(b.text, a.text);
    EXPECT_EQ(c.text, a.text);
    // Different token sequences can decode to the same text, so the counts are compared as well.
    EXPECT_EQ(a.output.generated_tokens, c.output.generated_tokens);
}

// Logit biases act before the sampler chain, greedy decoding included: after
// "Hello" the oracle says " world"; banned, it says something else; a token
// given +100 comes first. They stay until replaced, and count 0 removes
// them. Bad records are refused naming the entry.
TEST_F(SamplerSettings, LogitBiasesShiftChoicesUntilReplaced) {
    namespace fx = kavio::fixtures;
    kavio_LLM* handle = load("oracle.gguf");
    ASSERT_NE(handle, nullptr);
    Request request;
    request.prompt = "Hello";
    request.max_tokens = 1;
    // Captures by reference and generates one token, so each call shows the first choice under the
    // biases in force at that moment.
    const auto first_piece = [&] { return generate(handle, request).text; };
    ASSERT_EQ(first_piece(), " world");
    const auto set = [&](const std::vector<kavio_LogitBias>& entries) {
        // An empty list becomes a null pointer with count 0, the form that removes the biases. The
        // input only borrows the vector's storage, which lives through the call.
        const kavio_LogitBiasInput input{entries.empty() ? nullptr : entries.data(),
                                         static_cast<int32_t>(entries.size())};
        return kavio_llm_set_logit_bias(handle, &input);
    };
    ASSERT_EQ(set({{fx::kChain[1].id, -100.0f}}), KAVIO_OK);  // "▁world"
    // Only the banned word is ruled out; which token comes next best is not fixed here.
    EXPECT_NE(first_piece(), " world");
    // Replaces the whole list, so the ban on " world" goes too.
    ASSERT_EQ(set({{fx::kChain[8].id, 100.0f}}), KAVIO_OK);  // "▁open"
    EXPECT_EQ(first_piece(), " open");
    EXPECT_EQ(first_piece(), " open") << "kept until replaced";
    ASSERT_EQ(set({}), KAVIO_OK);
    EXPECT_EQ(first_piece(), " world");

    const struct {
        const char* name;
        std::vector<kavio_LogitBias> entries;
        std::string line;
    } refusals[] = {
        {"token beyond the vocabulary", {{1, 1.0f}, {fx::kVocabSize, 1.0f}},
         "llama_cpp: logit bias entry 1 names token " + std::to_string(fx::kVocabSize) +
             ", outside the vocabulary of " + std::to_string(fx::kVocabSize) + " tokens"},
        {"negative token", {{-1, 1.0f}}, "llama_cpp: logit bias entry 0 names token -1, outside the vocabulary of " +
                                             std::to_string(fx::kVocabSize) + " tokens"},
        {"bias above 100", {{5, 100.5f}}, "llm.set_logit_bias: the bias of entry 0 (token 5) is 100.5, outside -100..100"},
        {"NaN bias", {{5, std::numeric_limits<float>::quiet_NaN()}},
         "llm.set_logit_bias: the bias of entry 0 (token 5) is nan, outside -100..100"},
        {"4097 entries", std::vector<kavio_LogitBias>(4097, kavio_LogitBias{5, 1.0f}),
         "llm.set_logit_bias: count 4097 is outside 0..4096 (the limit of one call)"},
    };
    // The biases were removed above, so one with a visible effect is set again; after the
    // refusals, " open" shows that it survived.
    ASSERT_EQ(set({{fx::kChain[8].id, 100.0f}}), KAVIO_OK);
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        clear_log();
        EXPECT_EQ(set(r.entries), KAVIO_ERROR_INVALID_ARGUMENT);
        EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, r.line)) << captured_text();
    }
    EXPECT_EQ(first_piece(), " open") << "a refused call keeps the biases set before";
    // A null pointer is accepted with count 0, as set({}) shows, but not with a count of 1.
    const kavio_LogitBiasInput missing{nullptr, 1};
    EXPECT_EQ(kavio_llm_set_logit_bias(handle, &missing), KAVIO_ERROR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace llama_e2e
