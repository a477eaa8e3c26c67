// Load generator for OpenAI-compatible servers (run by hand, not a test):
// N concurrent clients each stream one chat completion with the same prompt
// and a fixed number of tokens; prints the aggregate generated tokens per
// second and the median time to first token as one line of text.
//
//   serve_bench --port 8080 --clients 4 --max-tokens 128 [--host 127.0.0.1] [--prompt TEXT]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <cpp-httplib/httplib.h>
#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct ClientResult {
    bool ok = false;
    double ttft_ms = 0;
    long tokens = 0; // from the usage chunk, else the content chunks
    Clock::time_point end;
};

ClientResult run_client(const std::string& host, int port, const std::string& body) {
    ClientResult result;
    httplib::Client client(host, port);
    client.set_read_timeout(600, 0);
    const Clock::time_point start = Clock::now();
    std::string pending;
    long chunks = 0;
    long usage_tokens = -1;
    bool first = true;
    auto receiver = [&](const char* data, size_t size) {
        pending.append(data, size);
        size_t end;
        while ((end = pending.find("\n\n")) != std::string::npos) {
            const std::string event = pending.substr(0, end);
            pending.erase(0, end + 2);
            if (event.rfind("data: ", 0) != 0 || event == "data: [DONE]") continue;
            const json chunk = json::parse(event.substr(6), nullptr, false);
            if (chunk.is_discarded()) continue;
            if (chunk.contains("usage") && chunk["usage"].is_object()) {
                usage_tokens = chunk["usage"].value("completion_tokens", -1L);
            }
            if (!chunk.contains("choices") || chunk["choices"].empty()) continue;
            const json& delta = chunk["choices"][0]["delta"];
            if (delta.contains("content") && delta["content"].is_string() && !delta["content"].get<std::string>().empty()) {
                if (first) {
                    result.ttft_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                    first = false;
                }
                ++chunks;
            }
        }
        return true;
    };
    httplib::Request request;
    request.method = "POST";
    request.path = "/v1/chat/completions";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    request.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) { return receiver(data, size); };
    const auto response = client.send(request);
    result.end = Clock::now();
    result.ok = response && response->status == 200 && !first;
    result.tokens = usage_tokens >= 0 ? usage_tokens : chunks;
    return result;
}

} // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 8080;
    int clients = 1;
    int max_tokens = 128;
    std::string prompt = "Write a long story about a lighthouse keeper and the sea.";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--host") host = value;
        else if (option == "--port") port = std::atoi(value.c_str());
        else if (option == "--clients") clients = std::atoi(value.c_str());
        else if (option == "--max-tokens") max_tokens = std::atoi(value.c_str());
        else if (option == "--prompt") prompt = value;
        else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    // The same request for every client and server: greedy, a fixed length
    // (ignore_eos keeps llama-server going; kavio serve ignores the field and
    // the bench model does not end early), usage in the last chunk.
    const std::string body = json{{"model", "bench-250m-q8_0"},
                                  {"messages", {{{"role", "user"}, {"content", prompt}}}},
                                  {"max_tokens", max_tokens},
                                  {"temperature", 0},
                                  {"ignore_eos", true},
                                  {"stream", true},
                                  {"stream_options", {{"include_usage", true}}}}
                                 .dump();
    // One untimed request first, with another prompt: the model's pages are
    // read from the file and the first graphs made, and no slot holds the
    // timed prompt's prefix.
    json warm = json::parse(body);
    warm["messages"][0]["content"] = "Warm up.";
    warm["max_tokens"] = 4;
    if (!run_client(host, port, warm.dump()).ok) {
        std::fprintf(stderr, "the warm-up request failed\n");
        return 1;
    }
    std::vector<ClientResult> results(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] { results[static_cast<size_t>(c)] = run_client(host, port, body); });
    }
    for (std::thread& t : threads) t.join();
    Clock::time_point last = start;
    long tokens = 0;
    std::vector<double> ttft;
    for (const ClientResult& r : results) {
        if (!r.ok) {
            std::fprintf(stderr, "a client failed\n");
            return 1;
        }
        tokens += r.tokens;
        ttft.push_back(r.ttft_ms);
        last = std::max(last, r.end);
    }
    std::sort(ttft.begin(), ttft.end());
    const double median = ttft.size() % 2 == 1 ? ttft[ttft.size() / 2]
                                               : (ttft[ttft.size() / 2 - 1] + ttft[ttft.size() / 2]) / 2;
    const double seconds = std::chrono::duration<double>(last - start).count();
    std::printf("clients=%d tokens=%ld seconds=%.2f tokens_per_s=%.1f median_ttft_ms=%.0f\n", clients, tokens, seconds,
                static_cast<double>(tokens) / seconds, median);
    return 0;
}
