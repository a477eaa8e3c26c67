// Tool calls, tool messages and log-probabilities over HTTP on the oracle
// model with a chat template that takes tools (oracle_tools): whole answers
// and streamed chunks in the protocol's shapes, and the refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "image_files.hpp"
#include "media_files.hpp"
#include "oracle_chain.hpp"
#include "serve_session.hpp"
#include "vlm_fixtures.hpp"

namespace serve_test {
namespace {

namespace fx = kavio::fixtures;

using ServeTools = ServeSession;

// Drives an in-process server with chat and completion requests and checks the JSON that comes
// back. Each test starts a server with its options, posts a body, and checks the status before it
// reads the answer. Streamed answers are split into events, and their pieces are joined before
// they are compared with the expected whole. Expected text comes from one fixture chain; this
// constant is that chain with the space it starts with, for answers where nothing trims it. The
// refusals run as a table, with a server started and stopped for each row.
const std::string kAnswer = std::string(" ") + fx::kChainText;

kavio_serve::ServerOptions tools_options() {
    // Only the model and the context size change, so the ephemeral port and the other fixtures
    // stay as the shared options set them.
    kavio_serve::ServerOptions options = fixture_options();
    options.model = fixture("oracle_tools.gguf");
    options.n_ctx = 4096;  // a prompt with tools takes a token per byte of this vocabulary
    return options;
}

// A braced list becomes a JSON object only when each of its elements is a two-element list headed
// by a string. So {"Paris", "Oslo"} and {"city"} become arrays, while one more pair of braces
// around the two cities would give an object with the key "Paris". The enum, the required key and
// the ban on other keys are what expect_weather_arguments relies on.
const json kWeatherTool = {
    {"type", "function"},
    {"function",
     {{"name", "get_weather"},
      {"description", "Current weather of a city"},
      {"parameters",
       {{"type", "object"},
        {"properties", {{"city", {{"type", "string"}, {"enum", {"Paris", "Oslo"}}}}}},
        {"required", {"city"}},
        {"additionalProperties", false}}}}}};

// The whole and the streamed test share this body, so they differ only in the stream flag. The
// braces around kWeatherTool make a list of one tool.
json tool_request(bool stream) {
    return {{"model", "oracle_tools"},
            {"messages", {{{"role", "user"}, {"content", "Weather in Paris?"}}}},
            {"tools", {kWeatherTool}},
            {"tool_choice", "required"},
            {"parallel_tool_calls", false},  // the oracle would fill max_tokens with calls
            {"max_tokens", 1024},
            {"temperature", 0},
            {"stream", stream}};
}

// The ASSERTs return from this helper alone; the calling test goes on after a failure here.
void expect_weather_arguments(const std::string& text) {
    // With exceptions turned off, text that is not JSON gives a discarded value, which fails the
    // is_object check and prints the text instead of throwing.
    const json arguments = json::parse(text, nullptr, false);
    ASSERT_TRUE(arguments.is_object()) << text;
    ASSERT_EQ(arguments.size(), 1u) << text;
    // Either city passes, because the schema leaves the choice to the model. A missing city reads
    // as "" and fails.
    EXPECT_TRUE(arguments.value("city", "") == "Paris" || arguments.value("city", "") == "Oslo") << text;
}

TEST_F(ServeTools, RequiredToolChoiceAnswersWithACall) {
    start(tools_options());
    const Reply reply = post("/v1/chat/completions", tool_request(false));
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Held by value on purpose: parsed() returns a temporary, and a reference into it would dangle
    // after this statement. The references below point into this copy.
    const json choice = reply.parsed()["choices"][0];
    EXPECT_EQ(choice["finish_reason"], "tool_calls");
    const json& message = choice["message"];
    EXPECT_EQ(message["role"], "assistant");
    // Content has to be null here, not an empty string.
    EXPECT_TRUE(message["content"].is_null());
    ASSERT_EQ(message["tool_calls"].size(), 1u) << reply.body;
    const json& call = message["tool_calls"][0];
    EXPECT_EQ(call["type"], "function");
    // regex_match has to cover the whole id, so a longer one fails too.
    EXPECT_TRUE(std::regex_match(call["id"].get<std::string>(), std::regex("[A-Za-z0-9]{9}"))) << reply.body;
    EXPECT_EQ(call["function"]["name"], "get_weather");
    // The arguments arrive as a string that holds JSON, not as a nested object, so the helper
    // parses them a second time.
    expect_weather_arguments(call["function"]["arguments"]);
}

TEST_F(ServeTools, StreamedCallSendsIndexIdNameThenArgumentFragments) {
    start(tools_options());
    const Reply reply = post("/v1/chat/completions", tool_request(true));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::vector<std::string> events = sse_data(reply.body);
    // Fatal because back() and the loop below need a list that is not empty.
    ASSERT_GE(events.size(), 4u) << reply.body;
    EXPECT_EQ(events.back(), "[DONE]");
    std::string id, name, arguments, finish;
    int headers = 0;
    // Stops one short of the end, since the last event is "[DONE]" and not JSON. Writing i + 1 <
    // size also avoids the wrap that size() - 1 would have on an empty list.
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        const json choice = json::parse(events[i])["choices"][0];
        if (!choice["finish_reason"].is_null()) finish = choice["finish_reason"];
        // Chunks without a piece of the call are skipped, after their finish_reason has been
        // noted. The check also comes before the const operator[] below, which needs the key to
        // exist.
        if (!choice["delta"].contains("tool_calls")) continue;
        const json& call = choice["delta"]["tool_calls"][0];
        EXPECT_EQ(call["index"], 0);
        // The id marks the chunk that opens the call; later chunks may carry only pieces of the
        // arguments. Counting the openings shows that id and name are sent once.
        if (call.contains("id")) {
            ++headers;
            id = call["id"];
            name = call["function"]["name"];
            EXPECT_EQ(call["type"], "function");
        } else {
            EXPECT_FALSE(call["function"].contains("name"));
        }
        // A single fragment need not be valid JSON, so the pieces are only joined here and parsed
        // after the loop. The opening chunk's piece counts as well.
        arguments += call["function"]["arguments"].get<std::string>();
    }
    EXPECT_EQ(headers, 1);
    EXPECT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9]{9}"))) << id;
    EXPECT_EQ(name, "get_weather");
    expect_weather_arguments(arguments);
    EXPECT_EQ(finish, "tool_calls");
}

// An agent's second turn: the call it made and the tool's result in the
// history; the oracle then answers in text (without the space it starts
// with: the parser of a chat that may call tools drops it).
TEST_F(ServeTools, ToolResultsInTheHistoryRender) {
    start(tools_options());
    json body = tool_request(false);
    // With "required" the oracle would have to call again; "auto" leaves it free to answer in
    // text.
    body["tool_choice"] = "auto";
    body["tools"][0].erase("type");  // optional: every tool is a function
    body["messages"].push_back({{"role", "assistant"},
                                {"content", nullptr},
                                {"tool_calls",
                                 {{{"id", "call_1"},
                                   {"type", "function"},
                                   {"function", {{"name", "get_weather"}, {"arguments", "{\"city\": \"Paris\"}"}}}}}}});
    // The tool_call_id repeats the id of the assistant's call above, which ties the result to that
    // call.
    body["messages"].push_back({{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "sunny"}});
    const Reply reply = post("/v1/chat/completions", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json choice = reply.parsed()["choices"][0];
    EXPECT_EQ(choice["message"]["content"], fx::kChainText);
    EXPECT_FALSE(choice["message"].contains("tool_calls"));
    EXPECT_EQ(choice["finish_reason"], "stop");
}

// A template that reasons (the pinned tree's DeepSeek R1 one, whose
// generation prompt opens <think>): the oracle's chain, which never closes
// it, is the answer's reasoning, in the message and in the deltas; asked not
// to reason, the template closes <think> itself and the chain is the
// content; reasoning_format "none" leaves the text as written.
TEST_F(ServeTools, ReasoningComesApartFromTheContent) {
    // Starts from the plain fixture options, because the template file set below takes the place
    // of a template chosen through the model.
    kavio_serve::ServerOptions options = fixture_options();
    options.chat_template_file =
        std::string(KAVIO_LLAMA_CPP_SOURCE) + "/models/templates/deepseek-ai-DeepSeek-R1-Distill-Qwen-32B.jinja";
    start(options);
    const json chat = {{"messages", {{{"role", "user"}, {"content", "Hi"}}}}, {"temperature", 0}};

    Reply reply = post("/v1/chat/completions", chat);
    ASSERT_EQ(reply.status, 200) << reply.body;
    json message = reply.parsed()["choices"][0]["message"];
    EXPECT_EQ(message["reasoning_content"], fx::kChainText) << reply.body;
    // All the text went to the reasoning, and the content is then an empty string, unlike the null
    // of a tool call.
    EXPECT_EQ(message["content"], "") << reply.body;

    json streamed = chat;
    streamed["stream"] = true;
    reply = post("/v1/chat/completions", streamed);
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::string reasoning, content;
    // A delta may hold either field or neither, so each is appended only where present. The sums
    // must match the whole answer checked above, however the text was cut into chunks.
    for (const std::string& event : sse_data(reply.body)) {
        if (event == "[DONE]") break;
        const json delta = json::parse(event)["choices"][0]["delta"];
        if (delta.contains("reasoning_content")) reasoning += delta["reasoning_content"].get<std::string>();
        if (delta.contains("content")) content += delta["content"].get<std::string>();
    }
    EXPECT_EQ(reasoning, fx::kChainText);
    EXPECT_EQ(content, "");

    // Two ways to ask for no reasoning, which must give the same answer.
    for (const json& off : {json{{"reasoning_effort", "none"}}, json{{"chat_template_kwargs", {{"enable_thinking", false}}}}}) {
        SCOPED_TRACE(off.dump());
        // A fresh copy for each case, so that the first switch is not still set when the second is
        // tried.
        json body = chat;
        body.update(off);
        reply = post("/v1/chat/completions", body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        message = reply.parsed()["choices"][0]["message"];
        // Compared with kAnswer, so the leading space stays in the content, while the reasoning
        // above came without it.
        EXPECT_EQ(message["content"], kAnswer) << reply.body;
        EXPECT_FALSE(message.contains("reasoning_content")) << reply.body;
    }

    json inline_body = chat;
    inline_body["reasoning_format"] = "none";
    reply = post("/v1/chat/completions", inline_body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The opening tag stands in front of the chain even though the prompt opened it, and the chain
    // keeps its space: the content starts with "<think>", a newline and a space.
    EXPECT_EQ(reply.parsed()["choices"][0]["message"]["content"], "<think>\n" + kAnswer) << reply.body;
}

void expect_sorted_top(const json& top, size_t count) {
    ASSERT_EQ(top.size(), count);
    // Comparing neighbours is enough to prove the whole list is in falling order; equal values
    // pass.
    for (size_t j = 1; j < top.size(); ++j) EXPECT_LE(top[j]["logprob"], top[j - 1]["logprob"]);
}

TEST_F(ServeTools, ChatLogprobsWholeAndStreamed) {
    start(tools_options());
    json body = {{"messages", {{{"role", "user"}, {"content", "Hi"}}}},
                 {"logprobs", true},
                 {"top_logprobs", 3},
                 {"max_tokens", 4},
                 {"temperature", 0}};
    const Reply reply = post("/v1/chat/completions", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Needs a name of its own, because content below is a reference into it.
    const json parsed = reply.parsed();
    const json& content = parsed["choices"][0]["logprobs"]["content"];
    ASSERT_EQ(content.size(), 4u) << reply.body;
    std::string joined;
    for (const json& token : content) {
        joined += token["token"].get<std::string>();
        EXPECT_LE(token["logprob"].get<double>(), 0.0);
        EXPECT_FALSE(token["bytes"].empty());
        expect_sorted_top(token["top_logprobs"], 3);
        EXPECT_EQ(token["top_logprobs"][0]["token"], token["token"]);  // greedy takes the likeliest
    }
    // Nothing may be trimmed here: the token texts, any leading space included, must join to
    // exactly the message content.
    EXPECT_EQ(joined, parsed["choices"][0]["message"]["content"]);

    body["stream"] = true;
    const Reply streamed = post("/v1/chat/completions", body);
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    // Counts tokens over all chunks instead of per chunk, so the test does not depend on how many
    // tokens one event carries. Chunks whose logprobs are null add nothing, and the sum must be
    // the 4 of max_tokens.
    size_t tokens = 0;
    for (const std::string& event : sse_data(streamed.body)) {
        if (event == "[DONE]") break;
        const json chunk = json::parse(event);
        const json& logprobs = chunk["choices"][0]["logprobs"];
        if (!logprobs.is_null()) tokens += logprobs["content"].size();
    }
    EXPECT_EQ(tokens, 4u);
}

TEST_F(ServeTools, CompletionLogprobsHaveTheLegacyShape) {
    start(tools_options());
    // On this endpoint logprobs is a number, the count of alternatives for each token, where the
    // chat request has a flag and a separate top_logprobs.
    const Reply reply =
        post("/v1/completions", json{{"prompt", "Hello"}, {"logprobs", 2}, {"max_tokens", 3}, {"temperature", 0}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json choice = reply.parsed()["choices"][0];
    EXPECT_EQ(choice["text"], " world, the");
    const json& logprobs = choice["logprobs"];
    EXPECT_EQ(logprobs["tokens"], json({" world", ",", " the"}));
    // Offsets count from the start of the returned text, without the prompt: " world" has 6
    // characters, so "," starts at 6 and " the" at 7.
    EXPECT_EQ(logprobs["text_offset"], json({0, 6, 7}));
    ASSERT_EQ(logprobs["token_logprobs"].size(), 3u);
    ASSERT_EQ(logprobs["top_logprobs"].size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const json& top = logprobs["top_logprobs"][i];
        ASSERT_EQ(top.size(), 2u);
        // Here top is an object keyed by token text, not a sorted list. At temperature 0 the
        // chosen token must be among its two entries, with the same value as in token_logprobs.
        EXPECT_DOUBLE_EQ(top[logprobs["tokens"][i].get<std::string>()].get<double>(),
                         logprobs["token_logprobs"][i].get<double>());
    }
}

// input_audio parts reach the projector as image parts do: the clip's tokens
// are part of the prompt.
TEST_F(ServeTools, AudioPartsReachTheProjector) {
    kavio_serve::ServerOptions options = fixture_options();
    options.mmproj = fixture(fx::vlm::kAudioFile);
    start(options);
    // The process id keeps test processes that run at the same time from writing the same file.
    const std::string path = ::testing::TempDir() + "serve_audio_" + std::to_string(::getpid()) + ".wav";
    llama_e2e::write_wav(path, 1.0);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // The clip is held in memory from here on, so the file can be removed before the request is
    // made.
    const std::string data = bytes.str();
    ::unlink(path.c_str());
    const std::string base64 =
        kavio_serve::encode_base64(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    const json audio = {{"messages",
                         {{{"role", "user"},
                           {"content",
                            {{{"type", "text"}, {"text", "What is it?"}},
                             {{"type", "input_audio"}, {"input_audio", {{"data", base64}, {"format", "wav"}}}}}}}}},
                        {"temperature", 0}};
    const Reply reply = post("/v1/chat/completions", audio);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.parsed()["choices"][0]["message"]["content"], kAnswer);
    // The same question without the clip gives the baseline, so the difference in prompt tokens is
    // what the audio part added.
    const Reply text_only = post("/v1/chat/completions",
                                 json{{"messages", {{{"role", "user"}, {"content", "What is it?"}}}}, {"temperature", 0}});
    ASSERT_EQ(text_only.status, 200) << text_only.body;
    // A lower bound, so tokens the prompt may hold around the clip do not fail the test.
    EXPECT_GE(reply.parsed()["usage"]["prompt_tokens"].get<int64_t>(),
              text_only.parsed()["usage"]["prompt_tokens"].get<int64_t>() + fx::vlm::audio_tokens(16000));
}

// One refused request: change is merged into a minimal chat body, tools_model picks the server's
// model, and code and text are what the error must show.
struct Refused {
    const char* name;
    bool tools_model;
    json change;
    const char* code;
    const char* text;  // part of the message
};

TEST_F(ServeTools, RefusalsNameTheirCause) {
    // Not const, because one row is filled in after the table. That row is addressed by its index,
    // so a row added or moved before it means changing the index too.
    Refused cases[] = {
        {"top_logprobs above 20", true, {{"logprobs", true}, {"top_logprobs", 21}}, "invalid_value",
         "'top_logprobs' must be a whole number from 0 to 20"},
        {"top_logprobs without logprobs", true, {{"top_logprobs", 2}}, "invalid_value",
         "'top_logprobs' needs logprobs"},
        {"unknown tool_choice", true, {{"tool_choice", "sometimes"}}, "invalid_value", "'tool_choice' must be"},
        {"tool_choice naming a function not in tools", true,
         {{"tools", {kWeatherTool}}, {"tool_choice", {{"type", "function"}, {"function", {{"name", "get_time"}}}}}},
         "invalid_value", "which is not in tools"},
        {"required without tools", true, {{"tool_choice", "required"}}, "invalid_value", "the request has no tools"},
        {"more tools than allowed", true, {{"tools", json::array()}}, "invalid_value", "at most 128 are allowed"},
        {"a tool without a name", true, {{"tools", {{{"type", "function"}, {"function", json::object()}}}}},
         "invalid_value", "must be an object with a 'function' that has a 'name'"},
        {"tools on a template without them", false, {{"tools", {kWeatherTool}}}, "not_supported", "takes no tools"},
        {"audio without a projector", true,
         {{"messages",
           {{{"role", "user"},
             {"content", {{{"type", "input_audio"}, {"input_audio", {{"data", "AAAA"}, {"format", "wav"}}}}}}}}}},
         "invalid_value", "has audio, but the server runs without a projector"},
    };
    // Runs from 0 to 128 inclusive, which makes 129 tools, one more than the limit in the expected
    // message.
    for (int i = 0; i <= 128; ++i) cases[5].change["tools"].push_back(kWeatherTool);
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.tools_model ? tools_options() : fixture_options());
        json body = {{"messages", {{{"role", "user"}, {"content", "Hi"}}}}, {"max_tokens", 4}};
        // update replaces whole top-level keys, so the audio row's messages take the place of the
        // "Hi" message instead of being added to it.
        body.update(c.change);
        const Reply reply = post("/v1/chat/completions", body);
        // A mismatch here does not end the test, so the loop still reaches stop() and the
        // remaining rows are tried.
        EXPECT_EQ(reply.status, 400) << reply.body;
        const json error = reply.parsed()["error"];
        EXPECT_EQ(error["code"], c.code) << reply.body;
        EXPECT_NE(error["message"].get<std::string>().find(c.text), std::string::npos) << reply.body;
        stop();
    }
}

} // namespace
} // namespace serve_test
