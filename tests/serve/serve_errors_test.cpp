// Requests the server refuses: the protocol's error object with the right
// status and the offending field named; the API key.
#include <gtest/gtest.h>

#include "serve_session.hpp"

namespace serve_test {
namespace {

using ServeErrors = ServeSession;

// Joins count copies of word with nothing between them, so a word has to bring its own trailing
// space. A count of zero or less gives an empty string. repeated("Hello ", 600) is 3600 characters
// long.
std::string repeated(const std::string& word, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += word;
    return text;
}

// One request and the refusal expected for it. body is the raw text that goes over the wire, not a
// json value, because some rows send text that does not parse or is not an object.
struct Refusal {
    const char* name;
    const char* path;
    std::string body;
    int status;
    const char* param; // nullptr: param is null
    // Compared as a substring of the error message, so the wording around it may change, but the
    // limits and names quoted in it may not.
    std::string message_part;
};

// Lowers two limits, then sends each row of the table to the same server and compares status,
// message and param. After that it checks that the server still works and that refusals were
// logged.
TEST_F(ServeErrors, BadRequestsGetTheProtocolsErrorObject) {
    kavio_serve::ServerOptions options = fixture_options();
    // 64 * 1024 is the 65536 that the 413 row and the log line quote. That row sends a prompt of
    // 70 * 1024 = 71680 characters, while the 3600-character prompts still fit and so get as far
    // as the token count.
    options.max_body_bytes = 64 * 1024;
    // The message count row sends nine copies of hi[0], one more than this allows.
    options.max_messages = 8;
    start(options);
    // An array with one message object, so it can serve whole as "messages" and hi[0] is the
    // message itself.
    const json hi = {{{"role", "user"}, {"content", "Hi"}}};
    // Starts from a valid chat body and lets extra add or replace top-level keys, so the field
    // under test is the one thing wrong with the request.
    auto chat = [&](json extra) {
        json body = {{"messages", hi}};
        body.update(extra);
        return body.dump();
    };
    const json too_many = json::array();
    // Several rows sit one step past a limit: nine messages against 8, max_tokens 513 against a
    // context of 512, max_tokens 0 and top_n 0 against a minimum of 1. A change to the fixture's
    // context size means changing the rows that quote 512.
    const Refusal cases[] = {
        {"malformed JSON", "/v1/chat/completions", "{\"messages\": [", 400, nullptr, "not valid JSON"},
        {"not an object", "/v1/completions", "[1]", 400, nullptr, "JSON object"},
        {"missing messages", "/v1/chat/completions", "{}", 400, "messages", "'messages' is required"},
        {"empty messages", "/v1/chat/completions", R"({"messages": []})", 400, "messages", "non-empty"},
        {"message count", "/v1/chat/completions", json{{"messages", json::array({hi[0], hi[0], hi[0], hi[0], hi[0], hi[0], hi[0], hi[0], hi[0]})}}.dump(),
         400, "messages", "at most 8"},
        {"bad role", "/v1/chat/completions", R"({"messages": [{"role": "robot", "content": "x"}]})", 400,
         "messages[0].role", "robot"},
        {"bad part", "/v1/chat/completions", R"({"messages": [{"role": "user", "content": [{"type": "video"}]}]})",
         400, "messages[0].content[0].type", "video"},
        {"image without projector", "/v1/chat/completions",
         R"({"messages": [{"role": "user", "content": [{"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}}]}]})",
         400, "messages[0].content", "--mmproj"},
        {"remote image", "/v1/chat/completions",
         R"({"messages": [{"role": "user", "content": [{"type": "image_url", "image_url": "https://example.invalid/a.png"}]}]})",
         400, "messages[0].content[0].image_url", "not fetched"},
        {"temperature", "/v1/chat/completions", chat({{"temperature", 3}}), 400, "temperature", "between 0"},
        {"top_p type", "/v1/chat/completions", chat({{"top_p", "high"}}), 400, "top_p", "number"},
        {"max_tokens above context", "/v1/chat/completions", chat({{"max_tokens", 513}}), 400, "max_tokens",
         "above the context of 512"},
        {"max_tokens zero", "/v1/completions", R"({"prompt": "x", "max_tokens": 0})", 400, "max_tokens",
         "at least 1"},
        {"stop type", "/v1/completions", R"({"prompt": "x", "stop": 5})", 400, "stop", "string"},
        {"n", "/v1/chat/completions", chat({{"n", 2}}), 400, "n", "must be 1"},
        {"response_format", "/v1/chat/completions", chat({{"response_format", {{"type", "yaml"}}}}), 400,
         "response_format.type", "yaml"},
        {"missing prompt", "/v1/completions", "{}", 400, "prompt", "required"},
        {"unknown model", "/v1/chat/completions", chat({{"model", "gpt-4o"}}), 404, "model", "gpt-4o"},
        {"unknown embedding model", "/v1/embeddings", R"({"model": "oracle", "input": [1, 2]})", 404, "model",
         "bert_mean"},
        {"embedding input", "/v1/embeddings", R"({"input": [[101, -1]]})", 400, "input[0]", "token ids"},
        {"encoding_format", "/v1/embeddings", R"({"input": [101], "encoding_format": "hex"})", 400,
         "encoding_format", "base64"},
        {"rerank query", "/v1/rerank", R"({"documents": ["a"]})", 400, "query", "required"},
        {"rerank top_n", "/v1/rerank", R"({"query": "q", "documents": ["a"], "top_n": 0})", 400, "top_n",
         "at least 1"},
        {"prompt beyond the context", "/v1/completions", json{{"prompt", repeated("Hello ", 600)}}.dump(), 400,
         "prompt", "the context holds 512 tokens, but the prompt has 602"},
        {"streamed prompt beyond the context", "/v1/completions",
         json{{"prompt", repeated("Hello ", 600)}, {"stream", true}}.dump(), 400, "prompt",
         "the context holds 512 tokens, but the prompt has 602"},
        {"chat beyond the context", "/v1/chat/completions",
         json{{"messages", json::array({{{"role", "user"}, {"content", repeated("Hello ", 600)}}})}}.dump(), 400,
         "messages", "but the prompt has"},
        {"body too large", "/v1/completions", json{{"prompt", std::string(70 * 1024, 'x')}}.dump(), 413, nullptr,
         "limit of 65536 bytes"},
        {"no such route", "/v1/nothing", "{}", 404, nullptr, "/v1/nothing"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = post(c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        const json body = reply.parsed();
        // Leaves the test at once: body is const, and operator[] on a const json must not be given
        // a key that is missing. The remaining rows are then not sent.
        ASSERT_TRUE(body.contains("error")) << reply.body;
        const json& error = body["error"];
        EXPECT_NE(error["message"].get<std::string>().find(c.message_part), std::string::npos) << reply.body;
        EXPECT_TRUE(error["type"].is_string());
        // The key has to be there, but its value is left open and may be null.
        EXPECT_TRUE(error.contains("code"));
        // A null param is tested on its own, because comparing with c.param would build a string
        // from a null pointer.
        if (c.param == nullptr) {
            EXPECT_TRUE(error["param"].is_null()) << reply.body;
        } else {
            EXPECT_EQ(error["param"], c.param);
        }
    }
    // The server still answers after all of them.
    EXPECT_EQ(post("/v1/completions", json{{"prompt", "Hello"}, {"max_tokens", 1}}).status, 200);
    // Each refusal is logged with the limit it hit.
    for (const char* line : {"kavio serve: POST /v1/chat/completions refused with 400: 'messages' has 9 entries; at "
                             "most 8 are allowed",
                             "kavio serve: POST /v1/completions refused with 413: the request body is larger than the "
                             "limit of 65536 bytes"}) {
        // Both lines stem from rows of the table: the nine messages against max_messages, and the
        // oversized prompt against max_body_bytes. They have to be logged as warnings.
        EXPECT_TRUE(kavio_test::has_message(KAVIO_LOG_WARN, line)) << line << "\n" << kavio_test::captured_text();
    }
}

// Sends header sets that must fail, then the right one, and searches the captured log for the key
// at the end.
TEST_F(ServeErrors, ApiKeyIsRequiredAndNeverLogged) {
    kavio_serve::ServerOptions options = fixture_options();
    options.api_key = "sekret-key-123";
    start(options);
    const std::string body = json{{"prompt", "Hello"}, {"max_tokens", 1}}.dump();
    // The wrong keys are near misses: one differs in its last character, one is a character short,
    // and one is the right key without "Bearer". A check that compared just the beginning, or
    // ignored the scheme, would let a row through.
    const std::pair<const char*, std::vector<std::pair<std::string, std::string>>> cases[] = {
        {"no header", {}},
        {"wrong key", {{"Authorization", "Bearer sekret-key-124"}}},
        {"prefix of the key", {{"Authorization", "Bearer sekret-key-12"}}},
        {"key without scheme", {{"Authorization", "sekret-key-123"}}},
    };
    for (const auto& [name, headers] : cases) {
        SCOPED_TRACE(name);
        const Reply reply = post("/v1/completions", body, headers);
        EXPECT_EQ(reply.status, 401) << reply.body;
        EXPECT_EQ(reply.parsed()["error"]["code"], "invalid_api_key");
        // The same headers on a GET show that the key guards the model list as well as generation.
        EXPECT_EQ(get("/v1/models", headers).status, 401);
    }
    EXPECT_EQ(post("/v1/completions", body, {{"Authorization", "Bearer sekret-key-123"}}).status, 200);
    // Sent without a header: the health route answers without the key.
    EXPECT_EQ(get("/health").status, 200);
    // Stops the server before the log is read, so that lines written after a response are in the
    // captured text too.
    stop();
    // "sekret" begins the right key and both wrong ones, so the search also finds a rejected key
    // that was echoed into the log.
    EXPECT_EQ(kavio_test::captured_text().find("sekret"), std::string::npos);
}

} // namespace
} // namespace serve_test
