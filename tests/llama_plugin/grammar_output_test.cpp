// Output constrained by the built-in JSON grammar, a JSON Schema, GBNF text
// and a GBNF file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "constrained_request.hpp"
#include "plugin_session.hpp"

namespace llama_e2e {
namespace {

using GrammarOutput = PluginSession;

// The "eos" check comes before the parse because a run that stops at the 256-token limit can leave
// the object half written. The parse would then fail for length, not for the grammar.
TEST_F(GrammarOutput, JsonModeGivesOneJsonObject) {
    kavio_LLM* handle = load("random.gguf");
    ASSERT_NE(handle, nullptr);
    kavio_SamplerConfig config{};
    config.json_mode = true;
    const Generation g = generate(handle, constrained(&config, 256));
    ASSERT_EQ(g.status, KAVIO_OK);
    ASSERT_EQ(g.finish, "eos") << g.text;
    // With exceptions turned off, malformed text gives a discarded value instead of throwing, so
    // the next assertion can print the text.
    const nlohmann::json parsed = nlohmann::json::parse(g.text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << g.text;
    EXPECT_TRUE(parsed.is_object()) << g.text;
}

TEST_F(GrammarOutput, SchemaConstrainedOutputValidates) {
    kavio_SamplerConfig config{};
    config.json_schema =
        R"({"type": "object",
            "properties": {"ok": {"type": "boolean"},
                           "colour": {"enum": ["red", "green", "blue"]}},
            "required": ["ok", "colour"],
            "additionalProperties": false})";
    // One config serves both models, so the same schema has to hold whichever model picks the
    // tokens. The trace names the model in a failure.
    for (const char* model : {"random.gguf", "oracle.gguf"}) {
        SCOPED_TRACE(model);
        kavio_LLM* handle = load(model);
        ASSERT_NE(handle, nullptr);
        const Generation g = generate(handle, constrained(&config, 200));
        ASSERT_EQ(g.status, KAVIO_OK);
        ASSERT_EQ(g.finish, "eos") << g.text;
        const nlohmann::json parsed = nlohmann::json::parse(g.text, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << g.text;
        ASSERT_TRUE(parsed.is_object()) << g.text;
        // Exactly two members, together with the two contains checks below, rules out an
        // additional property.
        EXPECT_EQ(parsed.size(), 2u) << g.text;
        ASSERT_TRUE(parsed.contains("ok")) << g.text;
        EXPECT_TRUE(parsed["ok"].is_boolean()) << g.text;
        ASSERT_TRUE(parsed.contains("colour")) << g.text;
        // A colour that is not a string becomes "", which matches none of the three names, so the
        // test fails without get throwing.
        const std::string colour = parsed["colour"].is_string() ? parsed["colour"].get<std::string>() : "";
        EXPECT_TRUE(colour == "red" || colour == "green" || colour == "blue") << g.text;
    }
}

TEST_F(GrammarOutput, GbnfTextAndFileConstrainAlike) {
    kavio_LLM* handle = load("random.gguf");
    ASSERT_NE(handle, nullptr);
    // Accepts for example "yes 7" or "no 42": a word, one space, then one or two digits.
    const std::string grammar = "root ::= (\"yes\" | \"no\") \" \" [0-9] [0-9]?\n";
    const std::string path = temp_path("answer.gbnf");
    write_file(path, grammar);
    kavio_SamplerConfig text_config{};
    // The configs hold bare pointers into grammar and path, so both strings must outlive the two
    // generate calls.
    text_config.grammar = grammar.c_str();
    kavio_SamplerConfig file_config{};
    file_config.grammar_path = path.c_str();

    const Generation from_text = generate(handle, constrained(&text_config, 16));
    // Without the reset the second run would follow on from the first, and the texts could differ
    // for a reason other than the grammar source.
    ASSERT_EQ(kavio_llm_reset(handle), KAVIO_OK);
    const Generation from_file = generate(handle, constrained(&file_config, 16));
    ASSERT_EQ(from_text.status, KAVIO_OK);
    ASSERT_EQ(from_file.status, KAVIO_OK);
    EXPECT_EQ(from_file.text, from_text.text);
    EXPECT_EQ(from_text.finish, "eos");
    const std::string& t = from_text.text;
    // rfind with position 0 is a prefix test. "yes 42" gives 4 and "no 7" gives 3, the offset of
    // the first digit; 0 means neither word matched.
    const std::size_t word = t.rfind("yes ", 0) == 0 ? 4 : t.rfind("no ", 0) == 0 ? 3 : 0;
    ASSERT_NE(word, 0u) << t;
    const std::string digits = t.substr(word);
    EXPECT_TRUE(!digits.empty() && digits.size() <= 2 &&
                digits.find_first_not_of("0123456789") == std::string::npos)
        << t;
}

TEST_F(GrammarOutput, EmptyGrammarFileMeansNoGrammar) {
    kavio_LLM* handle = load("oracle.gguf");
    ASSERT_NE(handle, nullptr);
    const std::string path = temp_path("empty.gbnf");
    write_file(path, "");
    kavio_SamplerConfig config{};
    config.grammar_path = path.c_str();
    Request request;
    request.prompt = "Hello";
    request.sampler = &config;
    const Generation g = generate(handle, request);
    ASSERT_EQ(g.status, KAVIO_OK);
    // An exact match shows that the empty file neither failed the call nor limited the text.
    EXPECT_EQ(g.text, " world, the caf\xC3\xA9 is open. \xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace llama_e2e
