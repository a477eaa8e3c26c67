// Chat and text completions over HTTP on the oracle model, whose greedy
// continuation of any prompt is known token by token.
#include <gtest/gtest.h>

#include "oracle_chain.hpp"
#include "serve_session.hpp"

namespace serve_test {
namespace {

namespace fx = kavio::fixtures;

using ServeGeneration = ServeSession;

// After the chat template's "assistant\n" the oracle starts the chain over.
const std::string kChatAnswer = std::string(" ") + fx::kChainText;

// Temperature 0 makes the choice of tokens greedy, which is what allows an answer to be compared
// with a fixed text. Callers add further fields to the returned object or replace its content.
json chat_body(const std::string& content) {
    return {{"model", "oracle"}, {"messages", {{{"role", "user"}, {"content", content}}}}, {"temperature", 0}};
}

TEST_F(ServeGeneration, ChatAnswerIsTheOracleTextWithUsage) {
    start(fixture_options());
    const Reply reply = post("/v1/chat/completions", chat_body("Hi"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json body = reply.parsed();
    EXPECT_EQ(body["object"], "chat.completion");
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // that the id begins with the prefix.
    EXPECT_EQ(body["id"].get<std::string>().rfind("chatcmpl-", 0), 0u);
    EXPECT_EQ(body["model"], "oracle");
    EXPECT_GT(body["created"].get<int64_t>(), 0);
    const json& choice = body["choices"][0];
    EXPECT_EQ(choice["message"]["role"], "assistant");
    EXPECT_EQ(choice["message"]["content"], kChatAnswer);
    EXPECT_EQ(choice["finish_reason"], "stop");
    const json& usage = body["usage"];
    EXPECT_EQ(usage["completion_tokens"], 15);
    // A lower bound, since the chat template adds tokens around the two letters of "Hi". The
    // completion count above is exact.
    EXPECT_GT(usage["prompt_tokens"].get<int64_t>(), 5);
    EXPECT_EQ(usage["total_tokens"], usage["prompt_tokens"].get<int64_t>() + 15);
    // The message array form gives the same prompt, and so the same answer.
    json parts = chat_body("");
    // Swaps the content string for an array with a single text part.
    parts["messages"][0]["content"] = {{{"type", "text"}, {"text", "Hi"}}};
    const Reply same = post("/v1/chat/completions", parts);
    ASSERT_EQ(same.status, 200) << same.body;
    EXPECT_EQ(same.parsed()["choices"][0]["message"]["content"], kChatAnswer);
    // The comparison covers prompt_tokens, so the part form may not add even one token to the
    // prompt.
    EXPECT_EQ(same.parsed()["usage"], usage);
}

// How one completion is expected to end. options is merged over a common request body, and
// completion_tokens counts the tokens generated, including one whose text a stop string cut away.
struct Ending {
    const char* name;
    json options;
    std::string text;
    const char* finish;
    int completion_tokens;
};

TEST_F(ServeGeneration, CompletionsEndAtEosLengthOrStopString) {
    start(fixture_options());
    // Three tokens give " world, the". The fourth begins with a space and completes "caf", so that
    // row keeps the space, drops the stop string and still counts 4. In the stop array row six
    // tokens give the text up to the accented letter, and the seventh, " is", is counted but
    // removed whole. Reaching the end token and hitting a stop string both report "stop"; running
    // out of tokens reports "length".
    const Ending cases[] = {
        {"eos", json::object(), fx::kContinuationAfterHello, "stop", 14},
        {"max_tokens", {{"max_tokens", 3}}, " world, the", "length", 3},
        {"max_completion_tokens wins", {{"max_tokens", 9}, {"max_completion_tokens", 2}}, " world,", "length", 2},
        {"stop string", {{"stop", "caf"}}, " world, the ", "stop", 4},
        {"stop array", {{"stop", {"zzz", " is"}}}, " world, the caf\xC3\xA9", "stop", 7},
    };
    for (const Ending& c : cases) {
        SCOPED_TRACE(c.name);
        // The model is named with its file extension here, while chat_body() uses the bare name;
        // the server takes both.
        json body = {{"model", "oracle.gguf"}, {"prompt", "Hello"}, {"temperature", 0}};
        body.update(c.options);
        const Reply reply = post("/v1/completions", body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        const json parsed = reply.parsed();
        EXPECT_EQ(parsed["object"], "text_completion");
        EXPECT_EQ(parsed["id"].get<std::string>().rfind("cmpl-", 0), 0u);
        EXPECT_EQ(parsed["choices"][0]["text"], c.text);
        EXPECT_EQ(parsed["choices"][0]["finish_reason"], c.finish);
        // The prompt is "Hello" in each row, so its count stays 2 and the total follows from the
        // row: 2 + 14 = 16 for the first one.
        EXPECT_EQ(parsed["usage"]["prompt_tokens"], 2);
        EXPECT_EQ(parsed["usage"]["completion_tokens"], c.completion_tokens);
        EXPECT_EQ(parsed["usage"]["total_tokens"], 2 + c.completion_tokens);
    }
}

// Checks each event by its place counted from the end. With five events, 0 carries the role, 2 the
// finish reason, 3 the usage and 4 is [DONE].
TEST_F(ServeGeneration, StreamedChatSendsRoleThenPiecesThenFinishUsageAndDone) {
    start(fixture_options());
    json body = chat_body("Hi");
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
    const Reply reply = post("/v1/chat/completions", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::vector<std::string> events = sse_data(reply.body);
    // Has to stop the test when it fails, because back() on an empty vector is undefined.
    ASSERT_GE(events.size(), 5u) << reply.body;
    EXPECT_EQ(events.back(), "[DONE]");
    std::string id;
    std::string text;
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        SCOPED_TRACE(events[i]);
        const json chunk = json::parse(events[i]);
        EXPECT_EQ(chunk["object"], "chat.completion.chunk");
        // The first chunk sets the id, and the chunks after it must repeat it.
        if (id.empty()) id = chunk["id"];
        EXPECT_EQ(chunk["id"], id);
        if (i + 2 == events.size()) {  // the usage chunk: no choices
            EXPECT_TRUE(chunk["choices"].empty());
            EXPECT_EQ(chunk["usage"]["completion_tokens"], 15);
            EXPECT_EQ(chunk["usage"]["total_tokens"],
                      chunk["usage"]["prompt_tokens"].get<int64_t>() + 15);
            continue;
        }
        // When usage was asked for, the earlier chunks carry the key with a null value. Without
        // the request the key is absent, as the next test checks.
        EXPECT_TRUE(chunk["usage"].is_null());
        const json& choice = chunk["choices"][0];
        if (i == 0) {
            EXPECT_EQ(choice["delta"]["role"], "assistant");
        }
        if (i + 3 == events.size()) {
            EXPECT_EQ(choice["finish_reason"], "stop");
        } else {
            EXPECT_TRUE(choice["finish_reason"].is_null());
            // value() gives an empty string for a delta without content, so a chunk that holds
            // just the role adds nothing. The finish chunk is not added, so the pieces before it
            // must make up the whole answer.
            text += choice["delta"].value("content", "");
        }
    }
    EXPECT_EQ(text, kChatAnswer);
}

TEST_F(ServeGeneration, StreamedCompletionWithoutUsageEndsWithFinishAndDone) {
    start(fixture_options());
    const Reply reply = post("/v1/completions", json{{"prompt", "Hello"}, {"temperature", 0}, {"stream", true},
                                                     {"max_tokens", 6}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::vector<std::string> events = sse_data(reply.body);
    // One piece, the finish chunk and [DONE] are the least that the indexing below needs.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.back(), "[DONE]");
    std::string text;
    // Stops short of the last two events. The finish chunk is read separately below, and [DONE] is
    // not JSON.
    for (size_t i = 0; i + 2 < events.size(); ++i) {
        const json chunk = json::parse(events[i]);
        EXPECT_EQ(chunk["object"], "text_completion");
        EXPECT_FALSE(chunk.contains("usage"));
        text += chunk["choices"][0]["text"].get<std::string>();
    }
    // The last letter is the two bytes C3 A9. A chunk holding one of them alone would make
    // json::parse throw, as it rejects invalid UTF-8.
    EXPECT_EQ(text, " world, the caf\xC3\xA9");
    EXPECT_EQ(json::parse(events[events.size() - 2])["choices"][0]["finish_reason"], "length");
}

TEST_F(ServeGeneration, ResponseFormatsConstrainTheAnswer) {
    start(fixture_options());
    // The oracle left alone never writes JSON: the grammar makes it.
    const json schema = {{"type", "object"},
                         {"properties", {{"ok", {{"type", "boolean"}}}, {"colour", {{"enum", {"red", "green", "blue"}}}}}},
                         {"required", {"ok", "colour"}},
                         {"additionalProperties", false}};
    json body = chat_body("Give me a colour");
    body["response_format"] = {{"type", "json_schema"}, {"json_schema", {{"name", "colour"}, {"schema", schema}}}};
    // Leaves ample room for the small object, so that "stop" below means the grammar ended the
    // answer and not the limit.
    body["max_tokens"] = 200;
    const Reply reply = post("/v1/chat/completions", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json parsed = reply.parsed();
    EXPECT_EQ(parsed["choices"][0]["finish_reason"], "stop");
    const std::string content = parsed["choices"][0]["message"]["content"];
    // With false as the third argument a parse error gives a discarded value instead of an
    // exception. is_object() is then false, and the assertion prints the text.
    const json answer = json::parse(content, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << content;
    EXPECT_TRUE(answer["ok"].is_boolean()) << content;
    EXPECT_TRUE(answer["colour"] == "red" || answer["colour"] == "green" || answer["colour"] == "blue") << content;
    // json_object: the answer opens an object (the oracle then talks inside
    // a string until the limit).
    body = chat_body("Give me an object");
    body["response_format"] = {{"type", "json_object"}};
    body["max_tokens"] = 8;
    const Reply object = post("/v1/chat/completions", body);
    ASSERT_EQ(object.status, 200) << object.body;
    const std::string text = object.parsed()["choices"][0]["message"]["content"];
    // Eight tokens cut the answer off, so it is not parsed as a whole. substr(0, 1) of an empty
    // answer is an empty string, which fails the comparison without throwing.
    EXPECT_EQ(text.substr(0, 1), "{") << text;
}

TEST_F(ServeGeneration, ModelsAndHealthDescribeTheLoadedModels) {
    start(fixture_options());
    const Reply health = get("/health");
    EXPECT_EQ(health.status, 200);
    const Reply models = get("/v1/models");
    ASSERT_EQ(models.status, 200);
    const json body = models.parsed();
    EXPECT_EQ(body["object"], "list");
    std::vector<std::string> ids;
    for (const json& entry : body["data"]) {
        EXPECT_EQ(entry["object"], "model");
        ids.push_back(entry["id"]);
    }
    // Compared as a vector, so the order of the list matters as well as its contents.
    EXPECT_EQ(ids, (std::vector<std::string>{"oracle", "bert_mean", "reranker"}));
}

TEST_F(ServeGeneration, AccessLogLineNamesRequestStatusAndTokens) {
    start(fixture_options());
    ASSERT_EQ(post("/v1/completions", json{{"prompt", "Hello"}, {"temperature", 0}}).status, 200);
    stop(); // the line is written after the response
    bool found = false;
    for (const auto& line : kavio_test::captured_lines()) {
        // Just the start of the line is compared, because the time after "time_ms=" differs from
        // run to run.
        if (line.message.rfind("kavio serve: POST /v1/completions 200 prompt_tokens=2 completion_tokens=14 time_ms=",
                               0) == 0) {
            // The text alone is not enough: a matching line at another level leaves found false.
            found = line.level == KAVIO_LOG_INFO;
        }
    }
    EXPECT_TRUE(found) << kavio_test::captured_text();
}

} // namespace
} // namespace serve_test
