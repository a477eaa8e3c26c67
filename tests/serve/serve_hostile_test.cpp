// kavio serve against hostile clients, one row per way a client (or a
// model's chat template) found to hurt the server: bodies that nest deep or
// blow up in memory, local files, slow and idle connections, clients that
// leave, a shutdown held off, broken framing, text with NUL, fields that were
// accepted and ignored. Each row starts its own server on 127.0.0.1, probes it
// with raw connections or the HTTP client, and is bounded in time (short
// deadlines in the options, bounded reads); the server must still answer a
// well-behaved client afterwards.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <cpp-httplib/httplib.h>

#include "image_files.hpp"
#include "media_files.hpp"
#include "oracle_chain.hpp"
#include "serve_session.hpp"
#include "vlm_fixtures.hpp"

namespace serve_test {
namespace {

namespace fx = kavio::fixtures;
using Options = kavio_serve::ServerOptions;
using Clock = std::chrono::steady_clock;

// Declared ahead because the two types need each other: HostileCase has a function that takes the
// fixture, and the fixture takes HostileCase as its parameter.
class ServeHostile;

// One row of the suite. name becomes the name of the test, adjust runs before the server starts
// and probe while it runs.
struct HostileCase {
    const char* name;
    // Changes the fixture's options. It is also the place to create files that those options name,
    // since the server is not running yet.
    std::function<void(Options&)> adjust;
    // Talks to the running server and makes the checks. It may also stop the server itself, as the
    // shutdown rows do.
    std::function<void(ServeHostile&)> probe;
};

// The using declarations make these inherited members public here. The probes are lambdas outside
// the class and could not otherwise count on reaching them.
class ServeHostile : public ServeSession, public ::testing::WithParamInterface<HostileCase> {
public:
    using ServeSession::get;
    using ServeSession::port;
    using ServeSession::post;
    using ServeSession::server;
    using ServeSession::stop;
};

// Joins count copies without a separator and reserves the full size first. A count of zero gives
// an empty string.
std::string repeated(const std::string& text, size_t count) {
    std::string out;
    out.reserve(text.size() * count);
    for (size_t i = 0; i < count; ++i) out += text;
    return out;
}

// Writes depth arrays one inside the other: nested(2) is "[[1]]", and an empty inner gives "[[]]".
// The result has 2 * depth characters plus inner. It is built as text, so the test itself never
// has to parse or copy a json value that deep.
std::string nested(size_t depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// A chat body with one user message. content may be a plain string or an array of parts;
// json::array keeps the single message inside a list.
json chat_of(const json& content) { return {{"messages", json::array({{{"role", "user"}, {"content", content}}})}}; }

// Uses the steady clock, so a change of the system time during a test cannot alter a measured
// span.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits (at most 30 s) until condition holds.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // The condition is tried before the deadline is looked at, so it runs at least once, and then
    // about every 20 ms.
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The server answers a well-behaved client.
void expect_healthy(ServeHostile& t) {
    const Reply health = t.get("/health");
    EXPECT_EQ(health.status, 200) << health.body;
}

// Checks status, error object and a part of the message. Here a null param means that the field is
// not checked, not that it must be null. An empty message_part matches any message. The ASSERT
// leaves this helper alone, and the calling probe goes on.
void expect_refusal(const Reply& reply, int status, const std::string& message_part, const char* param = nullptr) {
    EXPECT_EQ(reply.status, status) << reply.body;
    const json body = reply.parsed();
    ASSERT_TRUE(body.contains("error")) << reply.body;
    EXPECT_NE(body["error"]["message"].get<std::string>().find(message_part), std::string::npos) << reply.body;
    if (param != nullptr) {
        EXPECT_EQ(body["error"]["param"], param) << reply.body;
    }
}

// Resident memory of this process in bytes: now (VmRSS) or its peak since
// the last reset_peak_rss() (VmHWM).
int64_t rss_bytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // A line looks like "VmRSS:    2048 kB". field includes the colon, the substring starts
        // after the character that follows it, and stoll skips blanks and stops at "kB": 2048 *
        // 1024 = 2097152 bytes. Without such a line the function returns -1.
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field) + 1)) * 1024;
    }
    return -1;
}

// On Linux, writing 5 to this file sets the recorded peak back to the present resident size. If
// the file cannot be opened nothing happens, and the peak still covers earlier tests in this
// process.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// ThreadSanitizer's shadow memory is resident beside the memory it watches,
// about four bytes for each byte used; the memory bounds grow with it there.
#if defined(__SANITIZE_THREAD__)
constexpr int64_t kResidentFactor = 4;
#else
// Multiplies the 400 MiB bound of the memory row, which becomes 1600 MiB with the factor above.
constexpr int64_t kResidentFactor = 1;
#endif

// A directory with one image, for --media-dir; outside it, another image and
// a link from inside to it. Made before the server starts (it checks the
// directory), removed at the end of the test program.
struct MediaDir {
    // Members are initialised in the order they are declared, and each path is built from an
    // earlier one, so root has to stay first. The process id keeps test programs that run side by
    // side apart.
    std::string root = ::testing::TempDir() + "serve_media_" + std::to_string(::getpid());
    std::string dir = root + "/media";
    std::string inside = dir + "/cat.png";
    std::string outside = root + "/secret.png";
    // "sub" is there to be requested as if it were an image. link.png lies in the directory by its
    // name, but resolves to the image outside.
    MediaDir() {
        std::filesystem::create_directories(dir + "/sub");
        llama_e2e::write_png(inside, 32, 32);
        llama_e2e::write_png(outside, 32, 32);
        std::filesystem::create_symlink(outside, dir + "/link.png");
    }
    // Also takes away the big.png that a probe writes later. remove_all deletes a link itself and
    // does not follow it.
    ~MediaDir() { std::filesystem::remove_all(root); }
};

// Built on the first call, which is in the adjust step of the one row that uses it; a run without
// that row makes no files.
const MediaDir& media_dir() {
    static const MediaDir media;
    return media;
}

// The text part has index 0 and the image index 1, which is why errors about the image name
// messages[0].content[1].
json image_chat(const std::string& url) {
    return chat_of(json::array({{{"type", "text"}, {"text", "What is it?"}},
                                {{"type", "image_url"}, {"image_url", {{"url", url}}}}}));
}

// A slow client: a request head sent one header line at a time.
void trickle_heads(std::vector<std::unique_ptr<RawConnection>>& connections, int lines, std::chrono::milliseconds gap) {
    // The blank line that ends a head is never sent, so the server cannot regard these requests as
    // complete however many header lines follow.
    for (auto& c : connections) c->send("GET /health HTTP/1.1\r\n");
    for (int i = 0; i < lines; ++i) {
        std::this_thread::sleep_for(gap);
        for (auto& c : connections) c->send("X-Slow-" + std::to_string(i) + ": 1\r\n");
    }
}

// Many texts of as many tokens as the fixture takes (64): an embeddings
// call that takes seconds.
json long_embedding() {
    json input = json::array();
    for (int i = 0; i < 2048; ++i) input.push_back(repeated("the cat sat on the mat ", 8));
    return {{"input", input}};
}

// A static inside a function is built on first use, so the suite can ask for the rows without
// depending on the order in which globals are initialised. A new row goes into this list and needs
// a name of its own.
const std::vector<HostileCase>& cases() {
    static const std::vector<HostileCase> all = {
        // --- Bodies that nest deep or grow in memory --------------------
        {"NestedMaxTokensIsRefusedBeforeParsing", [](Options&) {},
         [](ServeHostile& t) {
             // An array is also the wrong type for max_tokens. Expecting the nesting message shows
             // that the depth is checked before the field is looked at.
             const std::string body = R"({"prompt":"Hi","max_tokens":)" + nested(60000, "") + "}";
             expect_refusal(t.post("/v1/completions", body), 400, "nest deeper than 160 levels");
             expect_healthy(t);
         }},
        {"NestedJsonSchemaIsRefusedBeforeItIsDumped", [](Options&) {},
         [](ServeHostile& t) {
             std::string schema;
             // Each round opens one more object, and the line after the loop closes them all
             // around an innermost {}. The text is well-formed JSON, so depth is the reason left
             // to refuse it.
             for (int i = 0; i < 60000; ++i) schema += "{\"items\":";
             schema += "{}" + std::string(60000, '}');
             const std::string body = R"({"prompt":"Hi","response_format":{"type":"json_schema","json_schema":{"schema":)" +
                                      schema + "}}}";
             expect_refusal(t.post("/v1/completions", body), 400, "nest deeper than 160 levels");
             expect_healthy(t);
         }},
        {"NestedMessageContentIsRefusedBeforeItIsCopied", [](Options&) {},
         [](ServeHostile& t) {
             // The same depth as in the rows before, this time at the place where a message's
             // content is expected.
             const std::string body = R"({"messages":[{"role":"user","content":)" + nested(60000) + "}]}";
             expect_refusal(t.post("/v1/chat/completions", body), 400, "nest deeper than 160 levels");
             expect_healthy(t);
         }},
        {"ErrorMessagesEchoAShortPartOfTheValue", [](Options&) {},
         [](ServeHostile& t) {
             // Two long values of the wrong type: a string of 100000 characters, and arrays 150
             // deep. With the object around them the arrays make 151 levels, under the limit of
             // 160, so they get past the depth check and reach the one for max_tokens.
             for (const std::string& value : {json(std::string(100000, 'x')).dump(), nested(150)}) {
                 const Reply reply = t.post("/v1/completions", R"({"prompt":"Hi","max_tokens":)" + value + "}");
                 expect_refusal(reply, 400, "must be a whole number", "max_tokens");
                 // Bounds the whole response, with the error object around the message, at far
                 // less than the 100002 characters of the first value.
                 EXPECT_LT(reply.body.size(), 400u) << reply.body.substr(0, 400);
             }
         }},
        {"DeepBodiesInIgnoredFieldsKeepMemoryBounded", [](Options&) {},
         [](ServeHostile& t) {
             // 16 MB bodies nested 8M deep, three at once. Before the bound
             // each took over 600 MB to parse and the arenas kept it.
             const std::string body = R"({"prompt":"Hi","max_tokens":1,"ignored":)" + nested((16u << 20) / 2 - 64, "") + "}";
             // The body has 8388544 levels at two bytes each, which with the fields around them
             // stays just under 16 MiB. The baseline is read after the body is built, so that
             // string is not counted as growth. The client's own buffers are, since client and
             // server share this process.
             const int64_t before = rss_bytes("VmRSS:");
             reset_peak_rss();
             std::vector<std::future<Reply>> replies;
             for (int i = 0; i < 3; ++i) {
                 // launch::async gives each post a thread of its own. A deferred call would run
                 // only inside get(), and the three bodies would come one after another.
                 replies.push_back(std::async(std::launch::async, [&] { return t.post("/v1/completions", body); }));
             }
             // All replies are collected before the peak is read, so the peak covers the handling
             // of all three.
             for (auto& r : replies) expect_refusal(r.get(), 400, "nest deeper than 160 levels");
             const int64_t peak = rss_bytes("VmHWM:");
             EXPECT_LT(peak - before, kResidentFactor * (int64_t{400} << 20)) << "peak grew by " << ((peak - before) >> 20) << " MiB";
             expect_healthy(t);
         }},
        {"BodiesPastTheReadAheadBudgetAreAllRead", [](Options& o) { o.read_timeout_s = 20; },
         [](ServeHostile& t) {
             // Six 16 MB bodies, each sent first up to 11 MB: together past
             // the 64 MiB the connection front reads ahead. Before, every one
             // stalled half-read until its 408; now the one with the most
             // read goes on, is answered, and gives the others room.
             const std::string body = R"({"prompt":"Hi","max_tokens":1,"ignored":)" + nested((16u << 20) / 2 - 64, "") + "}";
             // Head and body as one text, so that it can be cut at a chosen byte.
             const std::string request = post_request("/v1/completions", body);
             // The size of the head plus 11 MiB of the body. Six connections make 66 MiB, just
             // over the 64 MiB that may be read ahead.
             const size_t first = request.size() - body.size() + (11u << 20);
             std::vector<std::unique_ptr<RawConnection>> connections;
             for (int i = 0; i < 6; ++i) connections.push_back(std::make_unique<RawConnection>(t.port(), 60000));
             // Counts the senders that are through with their first part. It is atomic because six
             // threads raise and read it.
             std::atomic<int> started{0};
             std::vector<std::thread> senders;
             for (auto& connection : connections) {
                 // raw is a copied pointer. The connections vector owns the object and is not
                 // changed while the threads run.
                 senders.emplace_back([&, raw = connection.get()] {
                     raw->send(request.substr(0, first));
                     ++started;
                     // Waits until all six first parts are sent, but for at most 40 * 50 ms = 2 s.
                     // A send can block once the server stops reading, and waiting without a bound
                     // for such a sender would hold up all the others.
                     for (int k = 0; k < 40 && started < 6; ++k) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(50));
                     }
                     raw->send(request.substr(first));
                 });
             }
             // Joined before any answer is read, so no connection is used by two threads at once.
             for (auto& sender : senders) sender.join();
             for (auto& connection : connections) {
                 EXPECT_TRUE(connection->read_until("\r\n\r\n"));
                 // 400 is the refusal for depth, which takes a body that was read. A request
                 // stalled until its timeout would show 408 here.
                 EXPECT_EQ(connection->received().rfind("HTTP/1.1 400", 0), 0u) << connection->received().substr(0, 200);
             }
             expect_healthy(t);
         }},
        // --- A model's chat template --------------------------------------
        {"ChatTemplateThatGrowsAStringIsStopped",
         [](Options& o) {
             // The template asks for a string of 3000000 characters but prints just its length, so
             // the output is short and it is the string in between that meets the limit. The
             // temporary ofstream is closed at the end of its statement, so the file is complete
             // before the server starts.
             const std::string file = ::testing::TempDir() + "serve_grow_" + std::to_string(::getpid()) + ".jinja";
             std::ofstream(file) << "{{ ('x' * 3000000)|length }}";
             o.chat_template_file = file;
         },
         [](ServeHostile& t) {
             const auto start = Clock::now();
             const Reply reply = t.post("/v1/chat/completions", chat_of("Hi"));
             // The request itself is ordinary and the template is what fails, hence a 500 and not
             // a 400.
             expect_refusal(reply, 500, "bytes (the plugin's limit)");
             EXPECT_LT(seconds_since(start), 30.0);
         }},
        // --- Local files -------------------------------------------------
        {"LocalFilesAreRefusedWithoutAMediaDirectory",
         [](Options& o) { o.mmproj = fixture(fx::vlm::kVisionFile); },
         [](ServeHostile& t) {
             // The row loads a projector, because without one the request would be refused for its
             // missing --mmproj before the kind of URL mattered. A bare path and file URLs must
             // meet the same refusal.
             for (const char* url : {"/etc/passwd", "file:///etc/passwd", "file://../../etc/passwd"}) {
                 SCOPED_TRACE(url);
                 const Reply reply = t.post("/v1/chat/completions", image_chat(url));
                 expect_refusal(reply, 400, "reads no local files", "messages[0].content[1].image_url");
             }
         }},
        {"MediaDirectoryServesOnlyItsFilesAndOneErrorForTheRest",
         [](Options& o) {
             o.mmproj = fixture(fx::vlm::kVisionFile);
             o.media_dir = media_dir().dir;
             o.max_media_bytes = 4096;
         },
         [](ServeHostile& t) {
             const MediaDir& media = media_dir();
             // The permitted image goes first. Unless the directory really is served, the refusals
             // below would prove nothing.
             const Reply ok = t.post("/v1/chat/completions", image_chat("file://" + media.inside));
             ASSERT_EQ(ok.status, 200) << ok.body;
             // Missing, outside, through a link, through "..", a directory,
             // unreadable: the same answer, which names no path.
             std::string answer;
             for (const std::string& url : std::vector<std::string>{media.dir + "/missing.png", media.outside, "file://" + media.dir + "/link.png",
                   "file://" + media.dir + "/../secret.png", "file://../secret.png", media.dir + "/sub",
                   std::string("/etc/shadow"), std::string("file:///proc/self/environ")}) {
                 SCOPED_TRACE(url);
                 const Reply reply = t.post("/v1/chat/completions", image_chat(url));
                 expect_refusal(reply, 400, "is not an image file this server may read");
                 const std::string message = reply.parsed()["error"]["message"];
                 // The first refusal becomes the pattern, and the later ones must equal it word
                 // for word, so the answer does not give away which of the reasons applied.
                 if (answer.empty()) answer = message;
                 EXPECT_EQ(message, answer);
                 // Looks for root, the beginning of both the media directory and the path outside
                 // it, so one search covers both.
                 EXPECT_EQ(message.find(media.root), std::string::npos) << message;
             }
             // Past the request's byte limit: the same answer, no size.
             {
                 // The inner block closes the stream, which flushes the file before it is
                 // requested. Its 8192 bytes are twice the max_media_bytes of 4096.
                 std::ofstream big(media.dir + "/big.png", std::ios::binary);
                 big << std::string(8192, 'x');
             }
             const Reply big = t.post("/v1/chat/completions", image_chat(media.dir + "/big.png"));
             expect_refusal(big, 400, "is not an image file this server may read");
             EXPECT_EQ(big.body.find("8192"), std::string::npos) << big.body;
         }},
        {"ImagePartsAreCountedBeforeAnyIsDecoded",
         [](Options& o) { o.mmproj = fixture(fx::vlm::kVisionFile); },
         [](ServeHostile& t) {
             json parts = json::array();
             // 17 parts, one more than allowed. Their data is too short to be an image, so
             // decoding even the first one before counting would bring a different error.
             for (int i = 0; i < 17; ++i) {
                 parts.push_back({{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAAA"}}}});
             }
             expect_refusal(t.post("/v1/chat/completions", chat_of(parts)), 400, "at most 16 images");
         }},
        {"ImageErrorsNameNoServerPath",
         [](Options& o) { o.mmproj = fixture(fx::vlm::kVisionFile); },
         [](ServeHostile& t) {
             const Reply reply = t.post("/v1/chat/completions", image_chat("data:image/png;base64,AAAAAAAA"));
             EXPECT_EQ(reply.status, 400) << reply.body;
             EXPECT_EQ(reply.body.find("kavio-serve-"), std::string::npos) << reply.body;
             // Both searches give the same position only if the first slash in the body starts
             // "/v1". A file path ahead of it would have an earlier slash. A body without any
             // slash passes as well, since both searches then return npos.
             EXPECT_EQ(reply.body.find('/'), reply.body.find("/v1")) << reply.body;
         }},
        // --- Slow and idle connections -------------------------------------
        {"SlowHeadsHoldNoWorkerAndAreClosedAtTheirDeadline", [](Options& o) { o.head_timeout_s = 2; },
         [](ServeHostile& t) {
             std::vector<std::unique_ptr<RawConnection>> slow;
             for (int i = 0; i < 80; ++i) slow.push_back(std::make_unique<RawConnection>(t.port(), 8000));
             // Six lines at 250 ms make 1.5 s of trickling, inside the 2 s allowed for a head. The
             // request for /health therefore arrives while the slow clients are still sending.
             std::thread trickle([&] { trickle_heads(slow, 6, std::chrono::milliseconds(250)); });
             // Gives the server time to take in the slow connections before the ordinary client
             // comes.
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
             // Answered at once while they trickle (more of them than workers).
             httplib::Client client("127.0.0.1", t.port());
             // Turns a server that does not answer into an empty result after 3 s, which the
             // assertion below reports, instead of a test that hangs.
             client.set_read_timeout(3, 0);
             const auto start = Clock::now();
             const auto health = client.Get("/health");
             ASSERT_TRUE(health) << "no answer while slow clients wait";
             EXPECT_EQ(health->status, 200);
             EXPECT_LT(seconds_since(start), 2.0);
             // The trickling thread writes to the same connections, so it has to be finished
             // before they are read.
             trickle.join();
             // Each slow client is closed (408) when its head is overdue.
             for (auto& c : slow) {
                 EXPECT_TRUE(c->read_to_end());
                 // The server says why it closes: part of a request had arrived. Sockets that
                 // never sent a byte, in the next row, are closed without an answer.
                 EXPECT_NE(c->received().find("408"), std::string::npos) << c->received();
             }
         }},
        {"IdleSocketsWaitWithoutAWorker", [](Options& o) { o.head_timeout_s = 2; },
         [](ServeHostile& t) {
             std::vector<std::unique_ptr<RawConnection>> idle;
             // These connections send nothing at all, so they wait for their first byte when
             // /health is asked.
             for (int i = 0; i < 150; ++i) idle.push_back(std::make_unique<RawConnection>(t.port(), 8000));
             std::this_thread::sleep_for(std::chrono::milliseconds(200));
             httplib::Client client("127.0.0.1", t.port());
             client.set_read_timeout(3, 0);
             const auto health = client.Get("/health");
             ASSERT_TRUE(health) << "no answer while idle sockets are open";
             EXPECT_EQ(health->status, 200);
             // Closed without a word when their time is up.
             for (auto& c : idle) EXPECT_TRUE(c->read_to_end());
         }},
        {"ConnectionsBeyondTheCapAreAnsweredAtOnce", [](Options& o) {
             o.max_connections = 8;
             o.head_timeout_s = 2;
         },
         [](ServeHostile& t) {
             std::vector<std::unique_ptr<RawConnection>> held;
             // Eight connections fill the cap exactly; the pause after them lets the server accept
             // them all before the ninth arrives.
             for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<RawConnection>(t.port(), 8000));
             std::this_thread::sleep_for(std::chrono::milliseconds(200));
             // Sends no request. The 503 has to come from the act of connecting alone.
             RawConnection extra(t.port(), 2000);
             const auto start = Clock::now();
             EXPECT_TRUE(extra.read_to_end());
             // 1.5 s is less than the head timeout of 2 s, so the answer cannot have waited for
             // one of the held connections to expire.
             EXPECT_LT(seconds_since(start), 1.5);
             EXPECT_NE(extra.received().find("HTTP/1.1 503"), std::string::npos) << extra.received();
             EXPECT_NE(extra.received().find("too_many_connections"), std::string::npos) << extra.received();
             // Reading each one to its end waits until the server has closed it. That frees the
             // places, without which the health check below could be turned away as well.
             for (auto& c : held) EXPECT_TRUE(c->read_to_end());
             expect_healthy(t);
         }},
        // --- Clients that leave ----------------------------------------------
        {"QueuedClientsThatHangUpGiveBackTheirSeats", [](Options& o) {
             o.n_ctx = 4096;
             o.max_queue = 2;
         },
         [](ServeHostile& t) {
             RawConnection busy(t.port());
             ASSERT_TRUE(busy.send(post_request("/v1/completions", long_stream_body())));
             // The first piece of the stream shows that this request is running and not merely
             // accepted, so the next ones have to queue.
             ASSERT_TRUE(busy.read_until("data: ")) << busy.received();
             for (size_t i = 0; i < 2; ++i) {
                 RawConnection queued(t.port());
                 ASSERT_TRUE(queued.send(post_request("/v1/completions", json{{"prompt", "Hello"}}.dump())));
                 // The running request plus the queued ones so far. With i = 1 it waits for 3,
                 // although the first queued connection was already closed at the end of its
                 // round.
                 ASSERT_TRUE(eventually([&] { return t.server().requests_in_progress() == 2 + i; }));
             } // both hang up while they wait
             // Runs on another thread because post() blocks until the answer comes, and this
             // thread still has to close the busy stream.
             auto real = std::async(std::launch::async, [&] {
                 return t.post("/v1/completions", json{{"prompt", "Hello"}, {"max_tokens", 1}});
             });
             ASSERT_TRUE(eventually([&] { return t.server().requests_in_progress() >= 2; }));
             // Leaves the new request time to ask for a seat while the busy stream still runs.
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
             // Ends the long stream, so that the slot comes free for the request that waits.
             busy.close();
             const Reply reply = real.get();
             // The two that left had filled max_queue = 2, so a 200 depends on their seats having
             // been given back. The slot then counts two uses, one for the busy stream and one for
             // this request.
             EXPECT_EQ(reply.status, 200) << reply.body;
             // The ones that left never ran.
             EXPECT_EQ(t.server().slot_uses(), (std::vector<uint64_t>{2}));
         }},
        {"EmbeddingRequestsWaitInTheBoundedQueue", [](Options& o) { o.max_queue = 1; },
         [](ServeHostile& t) {
             const std::string body = long_embedding().dump();
             RawConnection first(t.port(), 60000);
             ASSERT_TRUE(first.send(post_request("/v1/embeddings", body)));
             // Each step waits for the count before the next request goes out. This fixes the
             // order: the first one runs, the second takes the single seat in the queue.
             ASSERT_TRUE(eventually([&] { return t.server().requests_in_progress() == 1; }));
             RawConnection second(t.port(), 60000);
             ASSERT_TRUE(second.send(post_request("/v1/embeddings", body)));
             ASSERT_TRUE(eventually([&] { return t.server().requests_in_progress() == 2; }));
             std::this_thread::sleep_for(std::chrono::milliseconds(200));
             // Goes to the reranker, which is not busy. It shows that the full queue of the
             // embedding model does not hold up a different model.
             const Reply third = t.post("/v1/rerank", json{{"query", "q"}, {"documents", {"a"}}});
             EXPECT_EQ(third.status, 200) << "another model is free: " << third.body;
             // The third embedding request in a row finds one running and one queued, and is
             // refused at once with a Retry-After of 1.
             const Reply fourth = t.post("/v1/embeddings", json{{"input", "x"}});
             expect_refusal(fourth, 503, "the queue limit");
             EXPECT_EQ(fourth.retry_after, "1");
         }},
        {"EmbeddingOfAClientThatLeftIsCancelled", [](Options&) {},
         [](ServeHostile& t) {
             {
                 RawConnection leaving(t.port());
                 ASSERT_TRUE(leaving.send(post_request("/v1/embeddings", long_embedding().dump())));
                 // Hangs up once the server works on it.
                 ASSERT_TRUE(eventually([&] { return t.server().requests_in_progress() == 1; }));
                 // The pause makes it likely that the embedding is being computed, and not just
                 // received, when the end of this block destroys the connection.
                 std::this_thread::sleep_for(std::chrono::milliseconds(200));
             }
             const auto start = Clock::now();
             // Needs the same embedding model, so it can be answered only once the abandoned call
             // has let go of it. The time is measured from the hang-up.
             const Reply next = t.post("/v1/embeddings", json{{"input", "x"}});
             EXPECT_EQ(next.status, 200) << next.body;
             EXPECT_TRUE(kavio_test::has_message(KAVIO_LOG_INFO, "kavio serve: POST /v1/embeddings: the client "
                                                                 "closed the connection; the request was cancelled"))
                 << kavio_test::captured_text();
             EXPECT_LT(seconds_since(start), 10.0);
         }},
        {"ChatWithImagesOfAClientThatLeftIsCancelled",
         [](Options& o) {
             o.mmproj = fixture(fx::vlm::kVisionFile);
             o.n_ctx = 4096;
         },
         [](ServeHostile& t) {
             const std::string path = ::testing::TempDir() + "serve_big_" + std::to_string(::getpid()) + ".png";
             llama_e2e::write_png(path, 512, 512);
             // Reads the whole file back as bytes. The image then travels inside the request as a
             // data URL, so the file can be deleted before anything is sent and no media directory
             // is needed.
             std::ifstream in(path, std::ios::binary);
             std::ostringstream bytes;
             bytes << in.rdbuf();
             const std::string data = bytes.str();
             ::unlink(path.c_str());
             const std::string url = "data:image/png;base64," +
                                     kavio_serve::encode_base64(reinterpret_cast<const unsigned char*>(data.data()), data.size());
             json parts = json::array();
             // Twelve images stay under the limit of 16 per request, so the request is accepted
             // and has real work to do.
             for (int i = 0; i < 12; ++i) parts.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
             json body = chat_of(parts);
             body["max_tokens"] = 4000; // in JSON mode the oracle never ends its string
             body["response_format"] = {{"type", "json_object"}};
             {
                 RawConnection leaving(t.port());
                 ASSERT_TRUE(leaving.send(post_request("/v1/chat/completions", body.dump())));
                 // Hangs up once its request has the handle.
                 ASSERT_TRUE(eventually([&] { return t.server().slot_uses() == std::vector<uint64_t>{1}; }));
             }
             // A short request on the same slot. Its 200 shows that the slot came free, and by
             // then the log line about the cancelled one is expected.
             const Reply next = t.post("/v1/chat/completions", json{{"messages", {{{"role", "user"}, {"content", "Hi"}}}},
                                                                    {"max_tokens", 1}});
             EXPECT_EQ(next.status, 200) << next.body;
             EXPECT_TRUE(kavio_test::has_message(KAVIO_LOG_INFO, "kavio serve: POST /v1/chat/completions: the client "
                                                                 "closed the connection; the request was cancelled"))
                 << kavio_test::captured_text();
         }},
        // --- Shutdown --------------------------------------------------------
        {"TrickledBodiesDoNotHoldOffTheShutdown", [](Options& o) { o.shutdown_grace_s = 2; },
         [](ServeHostile& t) {
             std::vector<std::unique_ptr<RawConnection>> partial;
             for (int i = 0; i < 5; ++i) {
                 partial.push_back(std::make_unique<RawConnection>(t.port()));
                 // Announces 1000 bytes and sends one, so the server has a complete head and a
                 // body that stays unfinished.
                 partial.back()->send("POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{");
             }
             std::atomic<bool> trickling{true};
             std::thread trickle([&] {
                 while (trickling) {
                     // One more byte every 200 ms keeps this connection from ever looking idle.
                     // The 999 missing bytes would take about 200 s, far beyond the bound on the
                     // shutdown.
                     partial[0]->send(" ");
                     std::this_thread::sleep_for(std::chrono::milliseconds(200));
                 }
             });
             std::this_thread::sleep_for(std::chrono::milliseconds(500));
             const auto start = Clock::now();
             t.stop();
             // The grace period is 2 s; the rest of the 8 s is slack for slow machines.
             EXPECT_LT(seconds_since(start), 8.0);
             // Cleared only after stop() has returned, so the bytes keep coming during the whole
             // shutdown. The join has to follow, as the thread uses partial.
             trickling = false;
             trickle.join();
         }},
        {"RunningEmbeddingDoesNotHoldOffTheShutdown", [](Options& o) { o.shutdown_grace_s = 2; },
         [](ServeHostile& t) {
             RawConnection running(t.port());
             ASSERT_TRUE(running.send(post_request("/v1/embeddings", long_embedding().dump())));
             ASSERT_TRUE(eventually([&] { return t.server().requests_in_progress() == 1; }));
             // Lets the computation get under way, so that stop() meets a running call and not one
             // still being read.
             std::this_thread::sleep_for(std::chrono::milliseconds(200));
             const auto start = Clock::now();
             t.stop();
             EXPECT_LT(seconds_since(start), 8.0);
             EXPECT_TRUE(running.read_to_end());
             // The client is not just cut off: before the connection ends it receives a 503.
             EXPECT_NE(running.received().find("503"), std::string::npos) << running.received().substr(0, 300);
         }},
        {"StreamCutByTheShutdownEndsWithAnError", [](Options& o) {
             o.n_ctx = 4096;
             o.shutdown_grace_s = 2;
         },
         [](ServeHostile& t) {
             RawConnection stream(t.port());
             ASSERT_TRUE(stream.send(post_request("/v1/completions", long_stream_body())));
             ASSERT_TRUE(stream.read_until("data: ")) << stream.received();
             // stop() blocks until the server is down, so it runs on its own thread while this one
             // reads the stream to its end.
             std::thread stopper([&] { t.stop(); });
             EXPECT_TRUE(stream.read_to_end());
             stopper.join();
             const std::string& text = stream.received();
             // A client must be able to tell a cut stream from a finished one. It therefore ends
             // with an error event and has neither [DONE] nor a finish reason of "stop".
             EXPECT_NE(text.find("\"code\":\"server_shutdown\""), std::string::npos) << text.substr(text.size() - 300);
             EXPECT_EQ(text.find("[DONE]"), std::string::npos);
             EXPECT_EQ(text.find("\"finish_reason\":\"stop\""), std::string::npos);
         }},
        // --- Framing -----------------------------------------------------------
        {"BytesAfterAFramingErrorAreNeverARequest", [](Options&) {},
         [](ServeHostile& t) {
             RawConnection c(t.port(), 5000);
             // The padding header has 36 * 1024 = 36864 bytes, and the head is refused for it. A
             // second, valid request follows in the same send, so its bytes are already with the
             // server when the error occurs.
             c.send("GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(36864, 'a') +
                    "\r\n\r\nGET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n");
             EXPECT_TRUE(c.read_to_end());
             // One response, and not a 200: the bytes after the refused head were dropped together
             // with the connection.
             EXPECT_EQ(response_count(c.received()), 1u) << c.received();
             EXPECT_EQ(c.received().find("HTTP/1.1 200"), std::string::npos) << c.received();
         }},
        {"PipelinedRequestsAreAnsweredInOrder", [](Options&) {},
         [](ServeHostile& t) {
             RawConnection c(t.port(), 5000);
             // All three requests leave in one send. The last asks for the connection to be
             // closed, and without that read_to_end() would have to wait for a timeout.
             c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n"
                    "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
             EXPECT_TRUE(c.read_to_end());
             const std::string& text = c.received();
             EXPECT_EQ(response_count(text), 3u) << text;
             const size_t models = text.find("\"object\":\"list\"");
             EXPECT_NE(models, std::string::npos) << text;
             // The order is read from the bodies: a health answer before the model list, and
             // another one found by searching onward from the list.
             EXPECT_LT(text.find("{\"status\":\"ok\"}"), models);
             EXPECT_NE(text.find("{\"status\":\"ok\"}", models), std::string::npos) << text;
         }},
        {"LengthOverTheLimitIsAnsweredAtOnce", [](Options&) {},
         [](ServeHostile& t) {
             RawConnection c(t.port(), 5000);
             const auto start = Clock::now();
             // No byte of the body follows, so the 413 has to come from the announced length
             // alone. A server that read first would still be waiting.
             c.send("POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n");
             EXPECT_TRUE(c.read_until("\r\n\r\n")) << c.received();
             EXPECT_EQ(c.received().rfind("HTTP/1.1 413", 0), 0u) << c.received();
             EXPECT_LT(seconds_since(start), 2.0);
         }},
        {"PostWithoutALengthGets411", [](Options&) {},
         [](ServeHostile& t) {
             RawConnection c(t.port(), 5000);
             // The head is complete but gives no Content-Length, so the server cannot know whether
             // a body follows.
             c.send("POST /v1/completions HTTP/1.1\r\nHost: x\r\n\r\n");
             EXPECT_TRUE(c.read_until("length_required")) << c.received();
             EXPECT_EQ(c.received().rfind("HTTP/1.1 411", 0), 0u) << c.received();
         }},
        // --- Text with NUL -------------------------------------------------------
        {"NulInAnyTextFieldIsRefusedNamingIt", [](Options&) {},
         [](ServeHostile& t) {
             // The length is given because a string built from the literal alone would end at the
             // NUL, after "hi". The eight characters are the two letters, the NUL and " more".
             const std::string nul("hi\0 more", 8);
             const struct {
                 const char* path;
                 json body;
                 const char* param;
             } rows[] = {
                 {"/v1/completions", {{"prompt", nul}}, "prompt"},
                 {"/v1/completions", {{"prompt", "hi"}, {"stop", {"a", nul}}}, "stop[1]"},
                 {"/v1/chat/completions", chat_of(nul), "messages[0].content"},
                 {"/v1/chat/completions", chat_of(json::array({{{"type", "text"}, {"text", nul}}})),
                  "messages[0].content[0].text"},
                 {"/v1/embeddings", {{"input", std::string("\0abc", 4)}}, "input"},
                 {"/v1/embeddings", {{"input", {"ok", nul}}}, "input[1]"},
                 {"/v1/rerank", {{"query", nul}, {"documents", {"a"}}}, "query"},
                 {"/v1/rerank", {{"query", "q"}, {"documents", {std::string("\0", 1)}}}, "documents[0]"},
             };
             // Where a field is a list, the entry before the bad one is valid, if there is one, so
             // the index in param has to be worked out: stop[1] and input[1], but documents[0].
             for (const auto& row : rows) {
                 SCOPED_TRACE(row.param);
                 expect_refusal(t.post(row.path, row.body), 400, "NUL", row.param);
             }
         }},
        // --- Fields that were accepted and ignored --------------------------------
        {"FieldsThatCannotBeHonouredAreRefused", [](Options&) {},
         [](ServeHostile& t) {
             expect_refusal(t.post("/v1/completions", json{{"prompt", "hi"}, {"best_of", 3}}), 400, "must be 1", "best_of");
             expect_refusal(t.post("/v1/embeddings", json{{"model", 5}, {"input", "x"}}), 400, "must be a string", "model");
             expect_refusal(t.post("/v1/rerank", json{{"model", 5}, {"query", "q"}, {"documents", {"a"}}}), 400,
                            "must be a string", "model");
             expect_refusal(t.post("/v1/rerank", json{{"query", "q"}, {"documents", {"a"}}, {"return_documents", "yes"}}),
                            400, "true or false", "return_documents");
             // Five ways to be wrong: not an object, a key that is no number, a value that is no
             // number, a value over 100, and a negative token id. The empty message part leaves
             // the wording open, so just status and param count here.
             for (const json& bias : {json("x"), json{{"abc", 1}}, json{{"5", "high"}}, json{{"5", 101}},
                                      json{{"-1", 1}}}) {
                 SCOPED_TRACE(bias.dump());
                 expect_refusal(t.post("/v1/completions", json{{"prompt", "hi"}, {"logit_bias", bias}}), 400, "",
                                "logit_bias");
             }
         }},
        {"LogitBiasShiftsTheAnswerOfItsRequestOnly", [](Options&) {},
         [](ServeHostile& t) {
             // Asks for a single greedy token and returns its text, which makes the effect of a
             // bias directly visible. A null bias leaves the field out of the request.
             const auto first_piece = [&](const json& bias) {
                 json body = {{"prompt", "Hello"}, {"max_tokens", 1}, {"temperature", 0}};
                 if (!bias.is_null()) body["logit_bias"] = bias;
                 const Reply reply = t.post("/v1/completions", body);
                 EXPECT_EQ(reply.status, 200) << reply.body;
                 return reply.parsed()["choices"][0]["text"].get<std::string>();
             };
             // The unbiased answer is the reference for the lines that follow. If it is wrong
             // already, comparing the others makes no sense, so the probe ends here.
             ASSERT_EQ(first_piece(nullptr), " world");
             EXPECT_NE(first_piece({{std::to_string(fx::kChain[1].id), -100}}), " world"); // "▁world" banned
             // A bias of 100 is enough to make a token from much later in the chain win the first
             // place.
             EXPECT_EQ(first_piece({{std::to_string(fx::kChain[8].id), 100}}), " open");
             EXPECT_EQ(first_piece(nullptr), " world") << "the next request has no biases";
             // The id is well formed, unlike those in the row before, but lies beyond the model's
             // vocabulary.
             expect_refusal(t.post("/v1/completions", json{{"prompt", "hi"}, {"logit_bias", {{"100000", 1}}}}), 400,
                            "outside the vocabulary", "logit_bias");
         }},
        // A failed call's error text is its own: a rerank refused after
        // another client's too-long rerank once answered with that client's
        // text ("rerank pair 0 has 2003 tokens...") when its own failure
        // carried none.
        {"RerankErrorCarriesOnlyItsOwnText", [](Options&) {},
         [](ServeHostile& t) {
             const Reply too_long = t.post("/v1/rerank", json{{"query", "q"}, {"documents", {repeated("word ", 2000)}}});
             ASSERT_EQ(too_long.status, 400) << too_long.body;
             // The rest of the probe depends on this text having been produced once; without it,
             // the search for it below could not fail.
             ASSERT_NE(too_long.body.find("pair 0 has"), std::string::npos) << too_long.body;
             for (int i = 0; i < 2; ++i) {
                 const Reply own = t.post("/v1/rerank", json{{"query", "q"}, {"documents", {std::string("\0", 1)}}});
                 expect_refusal(own, 400, "NUL", "documents[0]");
                 EXPECT_EQ(own.body.find("pair 0 has"), std::string::npos) << own.body;
             }
         }},
        {"RerankReturnsTheDocumentsWhenAsked", [](Options&) {},
         [](ServeHostile& t) {
             // The two documents use the two accepted forms, a plain string and an object with
             // "text". Both must come back in the object form.
             const Reply reply = t.post("/v1/rerank", json{{"query", "q"},
                                                           {"documents", {"a cat", {{"text", "a dog"}}}},
                                                           {"return_documents", true}});
             ASSERT_EQ(reply.status, 200) << reply.body;
             const json body = reply.parsed();
             ASSERT_EQ(body["results"].size(), 2u) << reply.body;
             std::set<std::string> texts;
             // A set, because the order of the results depends on scores that this row does not
             // fix. The size is checked before, since a set would hide a document returned twice.
             for (const json& r : body["results"]) texts.insert(r["document"]["text"].get<std::string>());
             EXPECT_EQ(texts, (std::set<std::string>{"a cat", "a dog"}));
         }},
    };
    return all;
}

// Runs one row. adjust has to come before start(), which takes the options, and the probe receives
// the fixture itself. An ASSERT that fails inside a probe leaves just that function.
TEST_P(ServeHostile, Probe) {
    Options options = fixture_options();
    GetParam().adjust(options);
    start(options);
    GetParam().probe(*this);
}

// GoogleTest finds this by argument-dependent lookup when it prints the parameter. Without it a
// failure would show the bytes of the struct instead of the row's name.
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

// The last argument names each test after its row. GoogleTest accepts letters, digits and
// underscores there, and two rows may not share a name.
INSTANTIATE_TEST_SUITE_P(Cases, ServeHostile, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

} // namespace
} // namespace serve_test
