// What a streaming caller receives: whole UTF-8 characters, stop strings held
// back until they are decided, an early stop on request, and the limits on
// the stop list.
#include <gtest/gtest.h>

#include <string>

#include "fuzz/utf8_check.hpp"  // a strict check, written apart from the plugin
#include "oracle_chain.hpp"
#include "plugin_session.hpp"

namespace llama_e2e {
namespace {

namespace fx = kavio::fixtures;

using Streaming = PluginSession;

// True when the text is a run of complete, well-formed UTF-8 sequences.
bool whole_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                                 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string text;
    for (const std::string& piece : pieces) text += piece;
    return text;
}

Request streamed_hello() {
    Request request;
    request.prompt = "Hello";
    request.stream = true;
    return request;
}

TEST_F(Streaming, PiecesAreWholeCharactersThatAddUpToTheResult) {
    kavio_LLM* handle = load("oracle.gguf");
    ASSERT_NE(handle, nullptr);
    const Generation g = generate(handle, streamed_hello());
    ASSERT_EQ(g.status, KAVIO_OK);
    EXPECT_EQ(g.text, fx::kContinuationAfterHello);
    EXPECT_EQ(joined(g.pieces), g.text);
    for (const std::string& piece : g.pieces) {
        EXPECT_FALSE(piece.empty());
        EXPECT_TRUE(whole_utf8(piece)) << piece;
    }
    // The four byte tokens of the emoji reach the caller as one character.
    bool emoji_piece = false;
    for (const std::string& piece : g.pieces) emoji_piece = emoji_piece || piece == "\xF0\x9F\x98\x80";
    EXPECT_TRUE(emoji_piece);
}

TEST_F(Streaming, StopStringSplitAcrossTokensIsNeverStreamed) {
    kavio_LLM* handle = load("oracle.gguf");
    ASSERT_NE(handle, nullptr);
    Request request = streamed_hello();
    request.stops = {"the caf\xC3\xA9"};
    const Generation g = generate(handle, request);
    ASSERT_EQ(g.status, KAVIO_OK);
    EXPECT_EQ(g.finish, "stop_sequence");
    EXPECT_EQ(g.text, " world, ");
    EXPECT_EQ(joined(g.pieces), g.text);
}

TEST_F(Streaming, HeldBackPrefixIsReleasedWhenTheStopFails) {
    kavio_LLM* handle = load("oracle.gguf");
    ASSERT_NE(handle, nullptr);
    Request request = streamed_hello();
    request.stops = {"the cafe"};  // ASCII "e": diverges at the byte token
    const Generation g = generate(handle, request);
    ASSERT_EQ(g.status, KAVIO_OK);
    EXPECT_EQ(g.finish, "eos");
    EXPECT_EQ(g.text, fx::kContinuationAfterHello);
    EXPECT_EQ(joined(g.pieces), g.text);
    // "the" and " caf" were held back together until the byte after them
    // ruled the stop string out, so one piece starts with both.
    bool released_together = false;
    for (const std::string& piece : g.pieces) {
        released_together = released_together || piece.rfind("the caf", 0) == 0;
    }
    EXPECT_TRUE(released_together) << ::testing::PrintToString(g.pieces);
}

TEST_F(Streaming, CallbackRefusalEndsWithWhatItReceived) {
    kavio_LLM* handle = load("oracle.gguf");
    ASSERT_NE(handle, nullptr);
    for (int refuse : {0, 1, 4}) {
        SCOPED_TRACE(refuse);
        ASSERT_EQ(kavio_llm_reset(handle), KAVIO_OK);
        Request request = streamed_hello();
        request.refuse_piece = refuse;
        const Generation g = generate(handle, request);
        ASSERT_EQ(g.status, KAVIO_OK);
        EXPECT_EQ(g.finish, "user");
        ASSERT_EQ(g.pieces.size(), static_cast<std::size_t>(refuse + 1));
        EXPECT_EQ(g.text, joined(g.pieces));
    }
    // " world" then ",": refused on the second piece after two tokens.
    ASSERT_EQ(kavio_llm_reset(handle), KAVIO_OK);
    Request request = streamed_hello();
    request.refuse_piece = 1;
    const Generation g = generate(handle, request);
    EXPECT_EQ(g.text, " world,");
    EXPECT_EQ(g.output.generated_tokens, 2);
}

TEST_F(Streaming, FreelySampledBytesGiveValidTextThatTheStreamMatches) {
    // The recurrent fixture's random weights spread over the 256 byte tokens
    // at a high temperature: ill-formed sequences and <0x00> come up often.
    kavio_LLM* handle = load("recurrent.gguf");
    ASSERT_NE(handle, nullptr);
    for (int32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        ASSERT_EQ(kavio_llm_reset(handle), KAVIO_OK);
        kavio_SamplerConfig sampler{};
        sampler.temperature = 1.5f;
        sampler.seed = seed;
        Request request = streamed_hello();
        request.max_tokens = 200;
        request.sampler = &sampler;
        const Generation g = generate(handle, request);
        ASSERT_EQ(g.status, KAVIO_OK) << captured_text();
        EXPECT_TRUE(kavio_fuzz::valid_utf8(g.text)) << ::testing::PrintToString(g.text);
        EXPECT_EQ(joined(g.pieces), g.text);
        std::vector<std::string> invalid;
        for (const std::string& piece : g.pieces) {
            if (!kavio_fuzz::valid_utf8(piece)) invalid.push_back(piece);
        }
        EXPECT_TRUE(invalid.empty()) << ::testing::PrintToString(invalid);
        // A NUL inside would have ended the C string early: every token but
        // the few with no text (NUL, control tokens) gives at least a byte.
        EXPECT_GE(g.text.size() * 2, static_cast<size_t>(g.output.generated_tokens)) << g.text;
    }
}

TEST_F(Streaming, StopListOverItsLimitsIsRefused) {
    kavio_LLM* handle = load("oracle.gguf");
    ASSERT_NE(handle, nullptr);
    struct Case {
        size_t count;
        size_t bytes;  // of each stop string
        std::string line;  // "" = accepted
    };
    const Case cases[] = {
        {1024, 4096, ""},
        {1025, 1, "llama_cpp: 1025 stop strings given, at most 1024 are allowed"},
        {3, 4097, "llama_cpp: stop string 0 is longer than 4096 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.bytes));
        clear_log();
        Request request = streamed_hello();
        request.stops.assign(c.count, std::string(c.bytes, 'x'));
        const Generation g = generate(handle, request);
        if (c.line.empty()) {
            EXPECT_EQ(g.status, KAVIO_OK) << captured_text();
            EXPECT_EQ(g.text, fx::kContinuationAfterHello);
            continue;
        }
        EXPECT_EQ(g.status, KAVIO_ERROR_INVALID_ARGUMENT);
        EXPECT_TRUE(g.pieces.empty());
        EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, c.line)) << captured_text();
    }
}

}  // namespace
}  // namespace llama_e2e
