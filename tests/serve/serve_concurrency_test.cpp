// Several clients at once against a small pool, the threads requests leave
// behind, a client that goes away in the middle of a stream, and a full queue.
#include <gtest/gtest.h>

#include <dirent.h>

#include <future>

#include "oracle_chain.hpp"
#include "serve_session.hpp"

namespace serve_test {
namespace {

namespace fx = kavio::fixtures;

using ServeConcurrency = ServeSession;

TEST_F(ServeConcurrency, EightClientsOnTwoHandlesAllGetTheOracleText) {
    kavio_serve::ServerOptions options = fixture_options();
    options.parallel = 2;
    start(options);
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < 8; ++i) {
        replies.push_back(std::async(std::launch::async, [this, i] {
            json body = {{"prompt", "Hello"}, {"temperature", 0}};
            if (i % 2 == 1) body["stream"] = true;
            return post("/v1/completions", body);
        }));
    }
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const Reply reply = replies[i].get();
        ASSERT_EQ(reply.status, 200) << reply.body;
        std::string text;
        if (i % 2 == 0) {
            text = reply.parsed()["choices"][0]["text"];
        } else {
            for (const std::string& event : sse_data(reply.body)) {
                if (event == "[DONE]") break;
                text += json::parse(event)["choices"][0]["text"].get<std::string>();
            }
        }
        EXPECT_EQ(text, fx::kContinuationAfterHello);
    }
    const std::vector<uint64_t> uses = server().slot_uses();
    ASSERT_EQ(uses.size(), 2u);
    EXPECT_EQ(uses[0] + uses[1], 8u);
}

// The --parallel handles are the sequences of one context, each keeping its
// own prefix: a conversation goes back to the sequence that holds it, whose
// cache the other sequence's requests left alone.
TEST_F(ServeConcurrency, ParallelHandlesAreSequencesOfOneContextEachWithItsPrefix) {
    kavio_serve::ServerOptions options = fixture_options();
    options.parallel = 2;
    start(options);
    EXPECT_TRUE(kavio_test::has_message("llama_cpp: opened sequence 1 of 2 on the context"))
        << kavio_test::captured_text();
    const auto complete = [&](const std::string& prompt) {
        const Reply reply = post("/v1/completions", json{{"prompt", prompt}, {"temperature", 0}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.status == 200 ? reply.parsed()["choices"][0]["text"].get<std::string>() : std::string();
    };
    const std::string first = "Hello";
    const std::string answer = complete(first);
    EXPECT_EQ(answer, fx::kContinuationAfterHello);
    EXPECT_EQ(complete("the"), std::string(fx::kContinuationAfterHello).substr(std::string(" world, the").size()));
    kavio_test::clear_log();
    EXPECT_EQ(complete(first + answer + " Hello"), fx::kContinuationAfterHello);
    const auto reused = kavio_test::lines_starting_with("llama_cpp: prefix cache reused ");
    ASSERT_EQ(reused.size(), 1u) << kavio_test::captured_text();
    // The first turn, its prompt and answer (16 tokens), not the BOS the
    // other sequence shares with it.
    EXPECT_GE(std::stoi(reused[0].message.substr(std::string("llama_cpp: prefix cache reused ").size())), 10)
        << reused[0].message;
    EXPECT_EQ(server().slot_uses(), (std::vector<uint64_t>{2, 1}));
}

// Threads of this process.
size_t thread_count() {
    size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return n;
}

// ggml computes with a team of threads that belongs to the calling thread and
// outlives the call. Every call on a handle runs on that handle's own thread,
// so requests served by any of the HTTP threads leave no new team behind
// (each one would also slow every decode once the teams' threads outnumber
// the cores).
TEST_F(ServeConcurrency, RequestsOnAnyHttpThreadLeaveNoComputeThreadsBehind) {
    kavio_serve::ServerOptions options = fixture_options();
    options.parallel = 1;
    options.n_threads = 2;
    start(options);
    const json chat = {{"messages", json::array({{{"role", "user"}, {"content", "Hello"}}})}, {"temperature", 0},
                       {"max_tokens", 4}};
    json streamed = {{"prompt", "Hello"}, {"temperature", 0}, {"max_tokens", 4}, {"stream", true}};
    const json embed = {{"input", "the cat sat on the mat."}};
    const json rerank = {{"query", "what is a cat?"}, {"documents", {"the cat sat on the mat.", "hello world"}}};
    // The first of each kind starts the teams of the handles' threads.
    for (const auto& [path, body] : {std::pair{"/v1/chat/completions", chat}, {"/v1/completions", streamed},
                                     {"/v1/embeddings", embed}, {"/v1/rerank", rerank}}) {
        ASSERT_EQ(post(path, body).status, 200) << path;
    }
    const size_t before = thread_count();
    for (int round = 0; round < 6; ++round) {
        for (const auto& [path, body] : {std::pair{"/v1/chat/completions", chat}, {"/v1/completions", streamed},
                                         {"/v1/embeddings", embed}, {"/v1/rerank", rerank}}) {
            ASSERT_EQ(post(path, body).status, 200) << path;
        }
    }
    EXPECT_EQ(thread_count(), before);
}

TEST_F(ServeConcurrency, ClientThatHangsUpMidStreamFreesItsHandle) {
    kavio_serve::ServerOptions options = fixture_options();
    options.n_ctx = 4096;
    options.parallel = 1;
    start(options);
    const std::string body = long_stream_body();
    RawConnection first(port());
    ASSERT_TRUE(first.send(post_request("/v1/completions", body)));
    ASSERT_TRUE(first.read_until("data: ")) << first.received();
    first.close();
    // The only handle serves the next request once the first one noticed
    // its reader is gone, long before 4000 tokens.
    const Reply next = post("/v1/completions", json{{"prompt", "Hello"}, {"max_tokens", 2}});
    ASSERT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(server().slot_uses(), (std::vector<uint64_t>{2}));
    const auto lines = kavio_test::lines_starting_with("kavio serve: the client went away; generation stopped after ");
    ASSERT_EQ(lines.size(), 1u) << kavio_test::captured_text();
    const std::string& line = lines[0].message;
    const long tokens = std::stol(line.substr(line.rfind("after ") + 6));
    EXPECT_LT(tokens, 4000) << line;
}

TEST_F(ServeConcurrency, RequestBeyondTheQueueGets503WithRetryAfter) {
    kavio_serve::ServerOptions options = fixture_options();
    options.n_ctx = 4096;
    options.parallel = 1;
    options.max_queue = 0;
    start(options);
    const std::string body = long_stream_body();
    RawConnection busy(port());
    ASSERT_TRUE(busy.send(post_request("/v1/completions", body)));
    ASSERT_TRUE(busy.read_until("data: ")) << busy.received(); // the handle is leased now
    const Reply refused = post("/v1/completions", json{{"prompt", "Hello"}, {"max_tokens", 1}});
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.retry_after, "1");
    EXPECT_EQ(refused.parsed()["error"]["code"], "queue_full");
    busy.close();
}

} // namespace
} // namespace serve_test
