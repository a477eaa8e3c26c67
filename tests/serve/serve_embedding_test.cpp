// /v1/embeddings and /v1/rerank against the same models driven directly
// through the C interface.
#include <gtest/gtest.h>

#include <cstring>

#include "embedding_vocab.hpp"
#include "image_files.hpp"
#include "serve_session.hpp"

namespace serve_test {
namespace {

namespace fx = kavio::fixtures;

using ServeEmbedding = ServeSession;

// The handle starts null and a failed create is recorded without stopping the test, so each caller
// checks for null before going on. The caller owns the handle and ends with
// kavio_embedding_destroy.
kavio_Embedding* open_embedding(const std::string& name) {
    // A named string, because model_path borrows its characters and they must live until the
    // create call returns.
    const std::string path = fixture(name);
    kavio_EmbeddingCreateInput input{};
    input.model_path = path.c_str();
    input.plugin_id = "llama_cpp";
    kavio_Embedding* handle = nullptr;
    EXPECT_EQ(kavio_embedding_create(&input, &handle), KAVIO_OK) << kavio_last_error_message();
    return handle;
}

// Encodes one row as a batch of one, so it needs no padding and no mask. That makes the result the
// reference for the same row sent to the server together with longer ones.
std::vector<float> direct_vector(kavio_Embedding* handle, const std::vector<int64_t>& row) {
    kavio_EmbeddingEncodeInput input{};
    input.input_ids = row.data();
    input.batch_size = 1;
    input.seq_len = static_cast<int32_t>(row.size());
    kavio_EmbeddingEncodeOutput output{};
    EXPECT_EQ(kavio_embedding_encode(handle, &input, &output), KAVIO_OK);
    std::vector<float> v(output.embeddings, output.embeddings + output.embedding_dim);
    // The vector above already holds its own copy of the floats, so the output buffer can go back
    // to the runtime here.
    kavio_free(output.embeddings);
    return v;
}

// Reads the decoded bytes as packed 32-bit floats, lowest byte first. The bytes 00 00 80 3F become
// the bits 0x3F800000, which is 1.0f. The division drops an incomplete group at the end.
std::vector<float> floats_of_base64(const std::string& text) {
    std::string bytes;
    EXPECT_TRUE(kavio_serve::decode_base64(text, bytes));
    std::vector<float> v(bytes.size() / 4);
    for (size_t i = 0; i < v.size(); ++i) {
        uint32_t bits = 0;
        // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended: 0x80 at b =
        // 2 adds 0x00800000 and nothing above it.
        for (int b = 0; b < 4; ++b) bits |= uint32_t{static_cast<unsigned char>(bytes[i * 4 + b])} << (8 * b);
        // Copies the bit pattern; an assignment would convert the integer's value instead.
        std::memcpy(&v[i], &bits, 4);
    }
    return v;
}

// Both encodings are held to the same direct vectors, so a fault in the float or the base64 path
// shows up under its own trace.
TEST_F(ServeEmbedding, TokenRowsGiveTheInterfacesVectorsAsFloatsAndBase64) {
    start(fixture_options());
    const std::vector<std::vector<int64_t>> rows = {
        {fx::kWpClsId, fx::kWpThe, fx::kWpCat, fx::kWpSat, fx::kWpOn, fx::kWpThe, fx::kWpMat, fx::kWpSepId},
        {fx::kWpClsId, fx::kWpHello, fx::kWpWorld, fx::kWpSepId},
    };
    kavio_Embedding* direct = open_embedding("bert_mean.gguf");
    ASSERT_NE(direct, nullptr);
    for (const char* format : {"float", "base64"}) {
        SCOPED_TRACE(format);
        const Reply reply =
            post("/v1/embeddings", json{{"model", "bert_mean"}, {"input", rows}, {"encoding_format", format}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        const json body = reply.parsed();
        EXPECT_EQ(body["object"], "list");
        ASSERT_EQ(body["data"].size(), rows.size());
        // The rows hold 8 and 4 ids. Filling the short row up to 8 would make 16, so the count
        // must leave padding out.
        EXPECT_EQ(body["usage"]["prompt_tokens"], 12);
        for (size_t i = 0; i < rows.size(); ++i) {
            const json& entry = body["data"][i];
            EXPECT_EQ(entry["index"], i);
            // Wrapping format in a string compares the text, not the pointers.
            const std::vector<float> got = std::string(format) == "float"
                                               ? entry["embedding"].get<std::vector<float>>()
                                               : floats_of_base64(entry["embedding"].get<std::string>());
            // Padding under mask 0 leaves a row's vector as it is alone.
            const std::vector<float> expected = direct_vector(direct, rows[i]);
            ASSERT_EQ(got.size(), expected.size());
            for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], expected[k], 1e-5f) << k;
        }
    }
    // One flat row is one input.
    const Reply single = post("/v1/embeddings", json{{"input", rows[1]}});
    ASSERT_EQ(single.status, 200) << single.body;
    EXPECT_EQ(single.parsed()["data"].size(), 1u);
    EXPECT_EQ(kavio_embedding_destroy(direct), KAVIO_OK);
}

// Texts go through the runtime's text entry points.
TEST_F(ServeEmbedding, TextsGiveTheInterfacesVectorsAndTokenCounts) {
    start(fixture_options());
    const std::vector<std::string> texts = {"the cat sat on the mat.", "hello world", ""};
    kavio_Embedding* direct = open_embedding("bert_mean.gguf");
    ASSERT_NE(direct, nullptr);
    // These pointers borrow from texts, which is const and outlives the calls that read them.
    std::vector<const char*> pointers;
    for (const std::string& t : texts) pointers.push_back(t.c_str());
    kavio_EmbeddingEncodeTextInput input{pointers.data(), static_cast<int32_t>(pointers.size())};
    kavio_EmbeddingEncodeOutput output{};
    ASSERT_EQ(kavio_embedding_encode_text(direct, &input, &output), KAVIO_OK) << kavio_last_error_message();
    // The expected usage is the sum over the texts, each tokenized with its special tokens. The
    // empty text goes through the same count.
    int64_t tokens = 0;
    for (const std::string& t : texts) {
        kavio_TokenizeInput tokenize{t.c_str(), KAVIO_TOKENIZE_ADD_SPECIAL};
        kavio_TokenizeOutput ids{};
        ASSERT_EQ(kavio_embedding_tokenize(direct, &tokenize, &ids), KAVIO_OK);
        tokens += ids.token_count;
        kavio_free(ids.token_ids);
    }
    const Reply reply = post("/v1/embeddings", json{{"input", texts}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json body = reply.parsed();
    // The empty text must keep its place, or the entries would no longer line up with the direct
    // rows.
    ASSERT_EQ(body["data"].size(), texts.size());
    EXPECT_EQ(body["usage"]["prompt_tokens"], tokens);
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::vector<float> got = body["data"][i]["embedding"].get<std::vector<float>>();
        ASSERT_EQ(got.size(), static_cast<size_t>(output.embedding_dim));
        for (size_t k = 0; k < got.size(); ++k) {
            // The direct output is one flat array, row after row: text 2 starts at 2 *
            // embedding_dim.
            EXPECT_NEAR(got[k], output.embeddings[i * output.embedding_dim + k], 1e-5f) << i << ", " << k;
        }
    }
    kavio_free(output.embeddings);
    // A single string is one input.
    const Reply one = post("/v1/embeddings", json{{"input", "hello world"}});
    ASSERT_EQ(one.status, 200) << one.body;
    // Compared exactly, without a tolerance: "hello world" alone must give the same numbers as it
    // did as entry 1 of the batch.
    EXPECT_EQ(one.parsed()["data"][0]["embedding"], body["data"][1]["embedding"]);
    EXPECT_EQ(kavio_embedding_destroy(direct), KAVIO_OK);
}

// The direct scores stay in document order while the server's results are sorted, so each result
// is matched through its index.
TEST_F(ServeEmbedding, RerankSortsTheInterfacesScoresFromTheHighest) {
    start(fixture_options());
    std::vector<std::string> documents(std::begin(fx::kRerankDocuments), std::end(fx::kRerankDocuments));
    kavio_Embedding* direct = open_embedding("reranker.gguf");
    ASSERT_NE(direct, nullptr);
    std::vector<const char*> pointers;
    for (const std::string& d : documents) pointers.push_back(d.c_str());
    kavio_EmbeddingRerankInput input{fx::kRerankQuery, pointers.data(), static_cast<int32_t>(pointers.size())};
    kavio_EmbeddingRerankOutput output{};
    ASSERT_EQ(kavio_embedding_rerank(direct, &input, &output), KAVIO_OK);
    // Copied so that the buffer and the handle can both be released before the requests start.
    const std::vector<float> scores(output.scores, output.scores + output.score_count);
    kavio_free(output.scores);
    EXPECT_EQ(kavio_embedding_destroy(direct), KAVIO_OK);

    // 0 means the request carries no top_n and every document comes back; 2 asks for two results.
    for (const int top_n : {0, 2}) {
        SCOPED_TRACE(top_n);
        json body = {{"model", "reranker"}, {"query", fx::kRerankQuery}, {"documents", documents}};
        if (top_n > 0) body["top_n"] = top_n;
        const Reply reply = post("/v1/rerank", body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        const json parsed = reply.parsed();
        const json& results = parsed["results"];
        ASSERT_EQ(results.size(), top_n > 0 ? static_cast<size_t>(top_n) : documents.size());
        // Starts far above the expected scores so that the first result passes the order check.
        float previous = 1e30f;
        std::vector<bool> seen(documents.size(), false);
        for (const json& r : results) {
            const size_t index = r["index"];
            // Stops the test here, since the index is used on seen and scores right below.
            ASSERT_LT(index, documents.size());
            // No document may come back twice. Together with the size check, this proves that a
            // request without top_n returns each document once.
            EXPECT_FALSE(seen[index]);
            seen[index] = true;
            const float score = r["relevance_score"];
            EXPECT_NEAR(score, scores[index], 1e-5f);
            // Equal neighbours are allowed, so tied scores pass in either order.
            EXPECT_LE(score, previous);
            previous = score;
        }
    }
}

} // namespace
} // namespace serve_test
