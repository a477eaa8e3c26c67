// Text in, text out on the fixture vocabularies (SPM, byte-level BPE,
// WordPiece): tokenize and detokenize of LLM handles, tokenize of embedding
// handles, and embeddings from text, which must equal tokenize + encode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bpe_vocab.hpp"
#include "embedding_session.hpp"
#include "oracle_chain.hpp"

namespace llama_e2e {
namespace {

using Ids = std::vector<int32_t>;

// Checks the conversions between text and tokens through the C interface, by round trips, by fixed
// ids and by comparison with generate and encode. tokens_of, text_of and text_vectors each make
// one C call, copy its result into C++ containers, release the C buffer and hand the status back
// for the test to judge. Tokens from one helper are usually fed to another call, so that two ways
// to the same result can be compared. Tests that look for a log line clear the log first, so that
// an earlier line cannot satisfy them.
struct Tokens {
    int32_t status = KAVIO_ERROR_UNKNOWN;
    Ids ids;
};

// Serves both kinds of handle: a non-null llm is used, otherwise embedding, so callers pass
// nullptr for the other one. The status is returned unchecked, but the pairing of pointer and
// count is checked on every call.
Tokens tokens_of(kavio_LLM* llm, kavio_Embedding* embedding, const std::string& text, uint32_t flags) {
    kavio_TokenizeInput input{text.c_str(), flags};
    kavio_TokenizeOutput output{};
    Tokens result;
    result.status = llm != nullptr ? kavio_llm_tokenize(llm, &input, &output)
                                   : kavio_embedding_tokenize(embedding, &input, &output);
    if (output.token_count > 0) result.ids.assign(output.token_ids, output.token_ids + output.token_count);
    // The array is NULL exactly when the count is 0. This is checked whatever the status, so a
    // failed call must keep to it too.
    EXPECT_EQ(output.token_ids == nullptr, output.token_count == 0);
    // The caller owns the array, so it is released here, after the ids have been copied out.
    kavio_free(output.token_ids);
    return result;
}

// null_text is kept apart from text because a std::string cannot tell a NULL result from an empty
// one, and the tests need that difference: no ids give "", a refused call gives NULL.
struct Text {
    int32_t status = KAVIO_ERROR_UNKNOWN;
    std::string text;
    bool null_text = true;
};

Text text_of(kavio_LLM* llm, const Ids& ids, uint32_t flags) {
    kavio_DetokenizeInput input{ids.data(), static_cast<int32_t>(ids.size()), flags};
    kavio_DetokenizeOutput output{};
    Text result;
    result.status = kavio_llm_detokenize(llm, &input, &output);
    // Recorded before the buffer is released. A NULL must also not be assigned to a std::string,
    // hence the test on the next line.
    result.null_text = output.text == nullptr;
    if (output.text != nullptr) result.text = output.text;
    kavio_free(output.text);
    return result;
}

using TextTokens = EmbeddingSession;

// Tokenize without special tokens, then detokenize: the text comes back on
// the vocabularies that can spell it (SPM with byte fallback, byte-level BPE,
// WordPiece for the lower-case words it holds).
struct RoundTrip {
    const char* fixture;
    const char* text;
    const char* back = nullptr;  // what comes back, when not text itself
};

TEST_F(TextTokens, LlmRoundTripGivesTheTextBack) {
    // The BPE text is split before "de!" because a hex escape takes every hex digit that follows:
    // without the split, 'd' and 'e' would become part of \xB6.
    const RoundTrip cases[] = {
        {"oracle.gguf", "Hello world, the caf is open."},
        {"oracle.gguf", "caf\xC3\xA9 \xE2\x82\xAC 42\nnew line"},  // byte fallback
        {"oracle.gguf", ""},
        {"bpe.gguf", "hello world"},
        {"bpe.gguf", "Hi, \xC3\xBCnic\xC3\xB6" "de!\t<|endoftext|> tabs"},
        {"bpe.gguf", ""},
        // WordPiece: every word piece starts with its space, the first too, as
        // llama.cpp detokenizes them.
        {"bert_mean.gguf", "the cat sat on the mat", " the cat sat on the mat"},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + ": " + c.text);
        kavio_LLM* llm = load(c.fixture);
        ASSERT_NE(llm, nullptr);
        const Tokens tokens = tokens_of(llm, nullptr, c.text, 0);
        ASSERT_EQ(tokens.status, KAVIO_OK) << captured_text();
        // No special tokens are asked for, so empty text must give no ids, and other text at least
        // one.
        EXPECT_EQ(tokens.ids.empty(), c.text[0] == '\0');
        const Text back = text_of(llm, tokens.ids, 0);
        ASSERT_EQ(back.status, KAVIO_OK) << captured_text();
        EXPECT_FALSE(back.null_text);
        // back is set just for the WordPiece case, whose result has an extra leading space; the
        // other cases must return their input byte for byte.
        EXPECT_EQ(back.text, c.back != nullptr ? c.back : c.text);
    }
}

TEST_F(TextTokens, BpeMergesAndSpecialTokens) {
    kavio_LLM* llm = load("bpe.gguf");
    ASSERT_NE(llm, nullptr);
    const Tokens plain = tokens_of(llm, nullptr, "hello world", 0);
    ASSERT_EQ(plain.status, KAVIO_OK);
    ASSERT_EQ(plain.ids.size(), 2u);  // "hello" "Ġworld"
    // Byte tokens fill the 256 ids from kBpeFirstByteId on. An id above that range shows that
    // "hello" was merged into one token and not left as bytes.
    EXPECT_GT(plain.ids[0], fx::kBpeFirstByteId + 255);

    // ADD_SPECIAL puts BOS first; PARSE_SPECIAL turns its text into the token.
    const Tokens with_bos = tokens_of(llm, nullptr, "hello world", KAVIO_TOKENIZE_ADD_SPECIAL);
    ASSERT_EQ(with_bos.ids.size(), 3u);
    // In this vocabulary the end-of-text token also serves as BOS, so the same id is expected here
    // and for the parsed text below.
    EXPECT_EQ(with_bos.ids[0], fx::kBpeEndOfTextId);
    const Tokens parsed = tokens_of(llm, nullptr, "<|endoftext|>", KAVIO_TOKENIZE_PARSE_SPECIAL);
    EXPECT_EQ(parsed.ids, Ids{fx::kBpeEndOfTextId});
    // Without PARSE_SPECIAL the same characters are ordinary text and are spelled with several
    // tokens.
    const Tokens spelled = tokens_of(llm, nullptr, "<|endoftext|>", 0);
    EXPECT_GT(spelled.ids.size(), 1u);
}

// ADD_SPECIAL | PARSE_SPECIAL is generate's own prompt tokenization: the
// count is the generation's prompt_tokens on a fresh handle, and the ids
// generate the same text as the prompt.
TEST_F(TextTokens, PromptTokensOfGenerateMatch) {
    // Reuses RoundTrip for its fixture and text; back stays null and is not read here.
    const RoundTrip cases[] = {
        {"oracle.gguf", "Hello world"},
        {"oracle.gguf", "<|im_start|>user\nHello<|im_end|>\n<|im_start|>assistant\n"},
        {"oracle_nobos.gguf", "Hello world, the caf"},
        {"bpe.gguf", "hello world<|endoftext|>hello"},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + ": " + c.text);
        kavio_LLM* counter = load(c.fixture);
        ASSERT_NE(counter, nullptr);
        const Tokens tokens =
            tokens_of(counter, nullptr, c.text, KAVIO_TOKENIZE_ADD_SPECIAL | KAVIO_TOKENIZE_PARSE_SPECIAL);
        ASSERT_EQ(tokens.status, KAVIO_OK) << captured_text();

        Request by_text;
        by_text.prompt = c.text;
        by_text.max_tokens = 4;
        // Each generation gets a newly loaded handle, so neither starts from context the other
        // left behind, which would spoil the comparison of counts and texts.
        const Generation from_text = generate(load(c.fixture), by_text);
        ASSERT_EQ(from_text.status, KAVIO_OK) << captured_text();
        EXPECT_EQ(from_text.output.prompt_tokens, static_cast<int64_t>(tokens.ids.size()));

        Request by_ids;
        // These ids already hold the special tokens, since they were made with both flags. Equal
        // output below shows that generate treats them like the prompt it tokenizes itself.
        by_ids.tokens = tokens.ids;
        by_ids.max_tokens = 4;
        const Generation from_ids = generate(load(c.fixture), by_ids);
        ASSERT_EQ(from_ids.status, KAVIO_OK) << captured_text();
        EXPECT_EQ(from_ids.text, from_text.text);
    }
}

TEST_F(TextTokens, DetokenizeRendersOrDropsSpecialTokens) {
    kavio_LLM* llm = load("oracle.gguf");
    ASSERT_NE(llm, nullptr);
    const Tokens tokens = tokens_of(llm, nullptr, "<|im_start|>Hello", KAVIO_TOKENIZE_ADD_SPECIAL |
                                                                          KAVIO_TOKENIZE_PARSE_SPECIAL);
    ASSERT_EQ(tokens.status, KAVIO_OK);
    // BOS, <|im_start|> and at least one token for "Hello"; the size is asserted first because the
    // next lines index into the ids.
    ASSERT_GE(tokens.ids.size(), 3u);
    EXPECT_EQ(tokens.ids[0], fx::kBosId);
    EXPECT_EQ(tokens.ids[1], fx::kImStartId);

    const Text rendered = text_of(llm, tokens.ids, KAVIO_DETOKENIZE_RENDER_SPECIAL);
    ASSERT_EQ(rendered.status, KAVIO_OK);
    // rfind with position 0 can match at the start alone, so this is a prefix test. What follows
    // the two special tokens is left open.
    EXPECT_EQ(rendered.text.rfind("<s><|im_start|>", 0), 0u) << rendered.text;
    const Text dropped = text_of(llm, tokens.ids, 0);
    ASSERT_EQ(dropped.status, KAVIO_OK);
    // "Hello" has no '<', so finding one would mean that a special token was rendered.
    EXPECT_EQ(dropped.text.find('<'), std::string::npos) << dropped.text;
    EXPECT_NE(dropped.text.find("Hello"), std::string::npos) << dropped.text;

    // No ids give "", never NULL.
    const Text nothing = text_of(llm, {}, 0);
    EXPECT_EQ(nothing.status, KAVIO_OK);
    EXPECT_FALSE(nothing.null_text);
    EXPECT_EQ(nothing.text, "");
}

// The text follows the rule of generated text: bytes that are no whole
// character read as U+FFFD, NUL bytes are dropped.
TEST_F(TextTokens, DetokenizedTextIsValidUtf8) {
    kavio_LLM* llm = load("oracle.gguf");
    ASSERT_NE(llm, nullptr);
    // Byte tokens lie at kFirstByteId plus the byte's value. 0xC3 opens a two-byte character, so
    // alone it is incomplete and reads as U+FFFD, which is EF BF BD in UTF-8.
    const Text half = text_of(llm, {fx::kFirstByteId + 0xC3}, 0);
    ASSERT_EQ(half.status, KAVIO_OK);
    EXPECT_EQ(half.text, "\xEF\xBF\xBD");
    // The same lead byte followed by 0xA9 is a whole character, so validity is judged on the
    // joined bytes and not token by token.
    const Text whole = text_of(llm, {fx::kFirstByteId + 0xC3, fx::kFirstByteId + 0xA9}, 0);
    EXPECT_EQ(whole.text, "\xC3\xA9");
    // kFirstByteId itself stands for byte 0. Dropping it keeps the "b" behind it, which a C string
    // would otherwise lose.
    const Text nul = text_of(llm, {fx::kFirstByteId + 'a', fx::kFirstByteId, fx::kFirstByteId + 'b'}, 0);
    EXPECT_EQ(nul.text, "ab");
}

TEST_F(TextTokens, IdsOutsideTheVocabularyAreRefusedWithTheirIndex) {
    kavio_LLM* llm = load("oracle.gguf");
    ASSERT_NE(llm, nullptr);
    // With 286 tokens the valid ids run from 0 to 285, so kVocabSize is the first one too high.
    // The valid ids placed in front show that the index in the message is that of the bad id,
    // counted from 0.
    const struct {
        Ids ids;
        const char* line;
    } cases[] = {
        {{fx::kBosId, fx::kVocabSize}, "llama_cpp: token 286 (index 1) is outside the vocabulary of 286 tokens"},
        {{-1}, "llama_cpp: token -1 (index 0) is outside the vocabulary of 286 tokens"},
        {{fx::kBosId, fx::kBosId, 2147483647}, "llama_cpp: token 2147483647 (index 2) is outside the vocabulary of 286 tokens"},
    };
    for (const auto& c : cases) {
        clear_log();
        const Text refused = text_of(llm, c.ids, KAVIO_DETOKENIZE_RENDER_SPECIAL);
        EXPECT_EQ(refused.status, KAVIO_ERROR_INVALID_ARGUMENT);
        // A refused call leaves the text NULL, unlike an empty id list, which succeeds with "".
        EXPECT_TRUE(refused.null_text);
        EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, c.line)) << captured_text();
    }
}

TEST_F(TextTokens, EmbeddingTokenizeAddsTheModelsSpecialTokens) {
    kavio_Embedding* bert = open("bert_mean.gguf");
    ASSERT_NE(bert, nullptr);
    const Tokens with = tokens_of(nullptr, bert, "The cat sat, playing.", KAVIO_TOKENIZE_ADD_SPECIAL);
    ASSERT_EQ(with.status, KAVIO_OK) << captured_text();
    // Nine ids: one each for "The", "cat" and "sat", one for the comma, two for "playing", which
    // splits into kWpPlay and kWpIng, one for the period, and the pair that ADD_SPECIAL puts
    // around them.
    EXPECT_EQ(with.ids, (Ids{fx::kWpClsId, fx::kWpThe, fx::kWpCat, fx::kWpSat, fx::kWpFirstPieceId + 18,
                             fx::kWpPlay, fx::kWpIng, fx::kWpPeriod, fx::kWpSepId}));
    const Tokens without = tokens_of(nullptr, bert, "hello world", 0);
    EXPECT_EQ(without.ids, (Ids{fx::kWpHello, fx::kWpWorld}));

    kavio_Embedding* decoder = open("llama_embed.gguf");
    ASSERT_NE(decoder, nullptr);
    const Tokens spm = tokens_of(nullptr, decoder, "Hello world", KAVIO_TOKENIZE_ADD_SPECIAL);
    // Asserted before ids[0] is read, since indexing an empty vector is undefined.
    ASSERT_FALSE(spm.ids.empty());
    EXPECT_EQ(spm.ids[0], fx::kBosId);
}

// encode_text is tokenize (ADD_SPECIAL) + encode, row by row, whatever the
// pooling and the batch (a thousand texts run in several passes).
std::vector<Vector> text_vectors(kavio_Embedding* handle, const std::vector<std::string>& texts,
                                 int32_t* status) {
    // These pointers borrow from texts, which the caller keeps alive and unchanged until the call
    // returns.
    std::vector<const char*> pointers;
    for (const std::string& t : texts) pointers.push_back(t.c_str());
    kavio_EmbeddingEncodeTextInput input{pointers.data(), static_cast<int32_t>(pointers.size())};
    // Zeroed, so that if a refused call writes nothing, batch_size is 0, the loop does not run and
    // the result is empty.
    kavio_EmbeddingEncodeOutput output{};
    *status = kavio_embedding_encode_text(handle, &input, &output);
    std::vector<Vector> vectors;
    for (int32_t r = 0; r < output.batch_size; ++r) {
        // The rows lie one after another in a single array: row r starts at r * embedding_dim, so
        // with a dimension of 8, row 2 would start at float 16. The cast makes the product a
        // size_t.
        const float* row = output.embeddings + static_cast<size_t>(r) * output.embedding_dim;
        vectors.emplace_back(row, row + output.embedding_dim);
    }
    kavio_free(output.embeddings);
    return vectors;
}

TEST_F(TextTokens, EncodeTextEqualsTokenizeThenEncode) {
    const struct {
        const char* fixture;
        uint32_t pooling;
        bool normalize;
    } models[] = {
        {"bert_mean.gguf", KAVIO_EMBEDDING_POOLING_DEFAULT, false},
        {"bert_nopool.gguf", KAVIO_EMBEDDING_POOLING_MEAN, true},
        {"bert_mean.gguf", KAVIO_EMBEDDING_POOLING_CLS, false},
        {"llama_embed.gguf", KAVIO_EMBEDDING_POOLING_DEFAULT, true},
    };
    // The empty text still makes a row, because ADD_SPECIAL gives it special tokens. "[SEP]"
    // inside a text is compared as well, with tokens made without PARSE_SPECIAL.
    const std::vector<std::string> texts = {"the cat sat on the mat.", "", "hello world",
                                            "where does the fish swim? [SEP]", "a cat"};
    for (const auto& m : models) {
        SCOPED_TRACE(std::string(m.fixture) + " pooling " + std::to_string(m.pooling));
        kavio_Embedding* handle = open(m.fixture, m.pooling, m.normalize);
        ASSERT_NE(handle, nullptr);
        int32_t status = KAVIO_ERROR_UNKNOWN;
        const std::vector<Vector> from_text = text_vectors(handle, texts, &status);
        ASSERT_EQ(status, KAVIO_OK) << captured_text();
        ASSERT_EQ(from_text.size(), texts.size());
        // All texts were encoded in one call above, but each row is encoded alone here, so a
        // vector that depended on its neighbours in the batch would show up.
        for (size_t i = 0; i < texts.size(); ++i) {
            const Tokens tokens = tokens_of(nullptr, handle, texts[i], KAVIO_TOKENIZE_ADD_SPECIAL);
            ASSERT_EQ(tokens.status, KAVIO_OK);
            const Row row(tokens.ids.begin(), tokens.ids.end());
            // at(0) throws if the encode gave no vector, which fails the test instead of reading
            // past the end.
            EXPECT_TRUE(same_vector(vectors_of(handle, {row}).at(0), from_text[i])) << "text " << i;
        }
    }
}

TEST_F(TextTokens, AThousandTextsInOneCall) {
    kavio_Embedding* handle = open("bert_mean.gguf", KAVIO_EMBEDDING_POOLING_DEFAULT, true);
    ASSERT_NE(handle, nullptr);
    const char* const words[] = {"the", "cat", "dog", "sat", "on", "mat", "park", "hello", "world", "fish"};
    std::vector<std::string> texts;
    std::vector<Row> rows;
    // Texts have one to four words, so row lengths differ within the batch. For i = 23 the first
    // word is words[3], "sat", and 23 % 4 = 3 more follow from words[2] on: "sat dog sat on".
    for (int i = 0; i < 1000; ++i) {
        std::string text = words[i % 10];
        for (int w = 0; w < i % 4; ++w) text += std::string(" ") + words[(i / 10 + w) % 10];
        texts.push_back(text);
        const Tokens tokens = tokens_of(nullptr, handle, text, KAVIO_TOKENIZE_ADD_SPECIAL);
        ASSERT_EQ(tokens.status, KAVIO_OK);
        rows.emplace_back(tokens.ids.begin(), tokens.ids.end());
    }
    int32_t status = KAVIO_ERROR_UNKNOWN;
    const std::vector<Vector> from_text = text_vectors(handle, texts, &status);
    ASSERT_EQ(status, KAVIO_OK) << captured_text();
    // The ids go in as one call too, so both sides are encoded as a batch of a thousand rows.
    const std::vector<Vector> from_ids = vectors_of(handle, rows);
    ASSERT_EQ(from_text.size(), 1000u);
    ASSERT_EQ(from_ids.size(), 1000u);
    for (size_t i = 0; i < from_text.size(); ++i) {
        // ASSERT stops at the first mismatch, where EXPECT could print up to a thousand failures.
        ASSERT_TRUE(same_vector(from_ids[i], from_text[i])) << "text " << i;
    }
}

// A text of more tokens than the trained context is refused before any
// inference, as encode refuses a long row, with the text's index.
TEST_F(TextTokens, TextLongerThanTheTrainedContextIsRefused) {
    kavio_Embedding* handle = open("bert_mean.gguf");
    ASSERT_NE(handle, nullptr);
    std::string fits;   // [CLS] + 62 words + [SEP] = 64 tokens
    for (int i = 0; i < fx::kBertTrainedContext - 2; ++i) fits += "cat ";
    // fits ends in a space, so this adds a 63rd word: 63 + 2 special tokens = 65, one over the
    // limit.
    const std::string too_long = fits + "cat";
    int32_t status = KAVIO_ERROR_UNKNOWN;
    // A text of exactly 64 tokens is accepted, so the limit is inclusive.
    EXPECT_EQ(text_vectors(handle, {"hello", fits}, &status).size(), 2u);
    EXPECT_EQ(status, KAVIO_OK) << captured_text();

    clear_log();
    // One text that is too long refuses the whole call: the two that fit get no vectors either.
    EXPECT_TRUE(text_vectors(handle, {"hello", fits, too_long}, &status).empty());
    EXPECT_EQ(status, KAVIO_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, "llama_cpp embedding: row 2 has 65 tokens, model was trained for 64"))
        << captured_text();
    // No line about a failed create may appear either, so the refusal must come from the length
    // check and not from a failure further on.
    EXPECT_TRUE(lines_starting_with("llama_cpp embedding: cannot create").empty());
}

}  // namespace
}  // namespace llama_e2e
