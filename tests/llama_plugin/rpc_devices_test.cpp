// Devices on RPC servers (KAVIO_RPC_SERVERS): two kavio-rpc-server processes
// on 127.0.0.1 show up in the device list, give exactly the CPU's text with all
// layers on one of them or split with the CPU, and a server killed during a
// generation fails that generation with a status while the process goes on.
// Unreachable and malformed entries are warnings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugin_session.hpp"
#include "support/rpc_server_process.hpp"

namespace llama_e2e {
namespace {

using kavio_test::RpcServerProcess;
using kavio_test::unused_endpoint;

// Runs the plugin against real server processes and checks devices, generated text and log lines
// through the public C API. A test starts its servers first, passes their endpoints to init_with,
// looks up device names by endpoint, and then creates handles and generates on them. The fixture
// keeps the open handles and whether the library is initialized, and deinit uses both to take
// everything down in order. Because deinit resets that state, one test can go through several
// rounds of init_with and deinit, each with a different server list.
class RpcDevices : public ::testing::Test {
protected:
    // kavio_init with KAVIO_RPC_SERVERS set to servers (read when the
    // plugin opens, at its first use: a device list, say).
    void init_with(const std::string& servers) {
        ::unsetenv("KAVIO_PLUGIN_PATH");
        ::setenv("KAVIO_RPC_SERVERS", servers.c_str(), 1);
        // Capture begins before the library starts, so warnings about the server list are there
        // for warned() to find.
        start_log_capture();
        // A failed ASSERT returns from init_with only, not from the test. initialized_ then stays
        // false and deinit skips kavio_deinit.
        ASSERT_EQ(kavio_init(), KAVIO_OK) << kavio_last_error_message();
        initialized_ = true;
    }
    // Handles go before the library that made them. A second call finds no handles and
    // initialized_ false, so a test may call this itself and TearDown can still follow.
    void deinit() {
        for (kavio_LLM* handle : handles_) EXPECT_EQ(kavio_llm_destroy(handle), KAVIO_OK);
        handles_.clear();
        if (initialized_) {
            EXPECT_EQ(kavio_deinit(), KAVIO_OK);
        }
        initialized_ = false;
        ::unsetenv("KAVIO_RPC_SERVERS");
    }
    void TearDown() override { deinit(); }

    // Name -> description of every device of the plugin.
    std::vector<std::pair<std::string, std::string>> devices() {
        kavio_GetDeviceListInput in{kPluginId};
        kavio_GetDeviceListOutput out{};
        std::vector<std::pair<std::string, std::string>> found;
        // EXPECT, because gtest's ASSERT macros need a function returning void.
        EXPECT_EQ(kavio_get_device_list(&in, &out), KAVIO_OK) << kavio_last_error_message();
        for (int32_t i = 0; i < out.device_count; ++i) {
            // Both strings are copied into the pair here, before the arrays holding their pointers
            // are freed below.
            found.emplace_back(out.device_names[i], out.device_descriptions[i]);
        }
        kavio_free(static_cast<void*>(out.device_names));
        kavio_free(static_cast<void*>(out.device_descriptions));
        return found;
    }
    // The device whose description is the endpoint; "" when there is none.
    std::string device_of(const std::string& endpoint) {
        for (const auto& [name, description] : devices()) {
            if (description == endpoint) return name;
        }
        return "";
    }
    // Matches the device name, where device_of matches the description. Each call fetches the list
    // anew.
    bool has_device(const std::string& name) {
        for (const auto& device : devices()) {
            if (device.first == name) return true;
        }
        return false;
    }

    // Creates a handle that deinit will destroy. An empty device is passed as null, leaving the
    // choice to the library; status_out lets a test check why a creation failed.
    kavio_LLM* create(const std::string& model, const std::string& device, int32_t n_gpu_layers,
                      int32_t* status_out = nullptr) {
        kavio_LlmCreateInput input = create_input(model);
        input.device = device.empty() ? nullptr : device.c_str();
        input.n_gpu_layers = n_gpu_layers;
        kavio_LLM* handle = nullptr;
        const int32_t status = kavio_llm_create(&input, &handle);
        if (status_out != nullptr) *status_out = status;
        // Only successful creations are recorded, at the back, which a test relies on when it
        // destroys its newest handle itself.
        if (status == KAVIO_OK) handles_.push_back(handle);
        return handle;
    }

    // Handles deinit still has to destroy; one destroyed elsewhere must be taken out, or it would
    // be destroyed twice.
    std::vector<kavio_LLM*> handles_;
    bool initialized_ = false;
};

// True when a captured line of warning level contains part; the same text at another level does
// not count.
bool warned(const std::string& part) {
    for (const LogLine& line : captured_lines()) {
        if (line.level == KAVIO_LOG_WARN && line.message.find(part) != std::string::npos) return true;
    }
    return false;
}

// For each model, a handle with 0 GPU layers sets the expected text and token count, and every
// placing must reproduce both.
TEST_F(RpcDevices, RemoteAndSplitLayersGiveTheCpuText) {
    RpcServerProcess first;
    RpcServerProcess second;
    ASSERT_TRUE(first.started() && second.started());
    init_with(first.endpoint() + "," + second.endpoint());
    const std::string first_device = device_of(first.endpoint());
    const std::string second_device = device_of(second.endpoint());
    ASSERT_FALSE(first_device.empty()) << captured_text();
    ASSERT_FALSE(second_device.empty()) << captured_text();
    // Different names show that each endpoint led to its own device, so the placings below use
    // both servers.
    EXPECT_NE(first_device, second_device);

    struct Placing {
        const char* what;
        std::string device;
        int32_t n_gpu_layers;
    };
    const Placing placings[] = {
        {"all layers on one server", first_device, -1},
        {"one layer on a server, the rest on the CPU", second_device, 1},
        {"llama.cpp's split over both servers", "", -1},
    };
    struct Case {
        const char* model;
        const char* prompt;
        int32_t max_tokens;
    };
    for (const Case& c : {Case{"oracle.gguf", "Hello", 0}, Case{"random.gguf", "Hello world", 24}}) {
        SCOPED_TRACE(c.model);
        Request request;
        request.prompt = c.prompt;
        request.max_tokens = c.max_tokens;
        kavio_LLM* cpu = create(fixture(c.model), "", 0);
        ASSERT_NE(cpu, nullptr) << captured_text();
        const Generation expected = generate(cpu, request);
        ASSERT_EQ(expected.status, KAVIO_OK);
        // With a single token, equal texts would say nothing about the decoding steps that follow
        // the prompt.
        ASSERT_GT(expected.output.generated_tokens, 1);
        for (const Placing& placing : placings) {
            SCOPED_TRACE(placing.what);
            kavio_LLM* remote = create(fixture(c.model), placing.device, placing.n_gpu_layers);
            ASSERT_NE(remote, nullptr) << captured_text();
            const Generation got = generate(remote, request);
            ASSERT_EQ(got.status, KAVIO_OK) << kavio_last_error_message();
            EXPECT_EQ(got.text, expected.text);
            EXPECT_EQ(got.output.generated_tokens, expected.output.generated_tokens);
            // The split placing names no device, so there is no single endpoint to look for in its
            // label.
            if (!placing.device.empty()) {
                // The handle's device label names the server.
                kavio_LlmRuntimeStats stats{};
                ASSERT_EQ(kavio_llm_get_runtime_stats(remote, &stats), KAVIO_OK);
                ASSERT_NE(stats.device, nullptr);
                const std::string& endpoint = placing.device == first_device ? first.endpoint() : second.endpoint();
                EXPECT_NE(std::string(stats.device).find(endpoint), std::string::npos) << stats.device;
            }
            // Destroyed while the servers are still in scope: they are locals of the test body,
            // gone before TearDown runs.
            EXPECT_EQ(kavio_llm_destroy(remote), KAVIO_OK);
            // create put remote at the back, so this removes exactly that handle and leaves the
            // CPU one for deinit.
            handles_.pop_back();
        }
    }
}

// Passed to the callback as user_data. It borrows the server, which must outlive the generate
// call.
struct KillAt {
    RpcServerProcess* server;
    int pieces = 0;
};

bool kill_at_second_piece(const char*, void* user_data) {
    auto* state = static_cast<KillAt*>(user_data);
    // The equality makes the kill happen once, even if more pieces were to arrive. The return
    // value is the same for every piece, so the kill is all that changes.
    if (++state->pieces == 2) state->server->kill();
    return true;
}

// The remote handle stays in handles_, so deinit also checks that destroying it succeeds with its
// server dead.
TEST_F(RpcDevices, ServerKilledDuringGenerationFailsIt) {
    RpcServerProcess server;
    ASSERT_TRUE(server.started());
    init_with(server.endpoint());
    const std::string device = device_of(server.endpoint());
    ASSERT_FALSE(device.empty()) << captured_text();
    kavio_LLM* remote = create(fixture("oracle.gguf"), device, -1);
    ASSERT_NE(remote, nullptr) << captured_text();

    // The oracle continues "xyz" with fifteen tokens; the server dies after two.
    KillAt state{&server};
    // The input is built by hand here to attach the callback and its state.
    kavio_GenerationConfig config{};
    kavio_LlmGenerateInput input{};
    input.prompt = "xyz";
    input.config = &config;
    input.on_token = kill_at_second_piece;
    input.user_data = &state;
    kavio_LlmGenerateOutput output{};
    EXPECT_EQ(kavio_llm_generate(remote, &input, &output), KAVIO_ERROR_GENERATION);
    kavio_free(output.text);
    // A piece delivered after the kill would make this 3.
    EXPECT_EQ(state.pieces, 2);
    EXPECT_NE(std::string(kavio_last_error_message()), "");
    bool lost_line = false;
    for (const LogLine& line : captured_lines()) {
        // The line must be an error and name this endpoint.
        lost_line = lost_line || (line.level == KAVIO_LOG_ERROR &&
                                  line.message.find("RPC server " + server.endpoint() + ": the connection was lost") !=
                                      std::string::npos);
    }
    EXPECT_TRUE(lost_line) << captured_text();

    // The handle keeps failing without reaching the dead server; the process goes on.
    Request request;
    request.prompt = "Hello";
    EXPECT_EQ(generate(remote, request).status, KAVIO_ERROR_GENERATION);
    kavio_LLM* cpu = create(fixture("oracle.gguf"), "", 0);
    ASSERT_NE(cpu, nullptr);
    const Generation after = generate(cpu, request);
    EXPECT_EQ(after.status, KAVIO_OK);
    // Ending with "eos" shows that the CPU run reached its own end after the failure.
    EXPECT_EQ(after.finish, "eos");
}

TEST_F(RpcDevices, UnreachableAndMalformedEntriesAreWarningsWithoutDevices) {
    const std::string unreachable = unused_endpoint();
    // The spaces around nohost are expected to be trimmed, as the warning below quotes it bare,
    // while the space inside "a b:1" makes that entry malformed. 65536 is one above the largest
    // port, 65535.
    init_with(unreachable + ", nohost ,:80,h:0,h:65536,h:8x,a b:1");
    // This lookup comes before the warning checks because listing the devices is what gets the
    // server list read.
    EXPECT_EQ(device_of(unreachable), "");
    EXPECT_TRUE(warned("RPC server " + unreachable + " cannot be reached")) << captured_text();
    for (const char* entry : {"nohost", ":80", "h:0", "h:65536", "h:8x", "a b:1"}) {
        EXPECT_TRUE(warned(std::string("KAVIO_RPC_SERVERS entry '") + entry + "' is not host:port"))
            << entry << "\n" << captured_text();
    }
    // Checked only when no device has this name. status starts as KAVIO_OK, so the error code must
    // come from the call.
    if (!has_device("RPC0")) {
        int32_t status = KAVIO_OK;
        EXPECT_EQ(create(fixture("oracle.gguf"), "RPC0", -1, &status), nullptr);
        EXPECT_EQ(status, KAVIO_ERROR_UNKNOWN_DEVICE);
    }
    // The list is read when the plugin opens, so each new value needs a full round of deinit and
    // init_with.
    deinit();

    // The limits: at most 16 servers, at most 4160 bytes in all.
    std::string seventeen;
    // Seventeen entries make 211 bytes with their commas, far below 4160, so only the count limit
    // is hit. The inner parentheses build a std::string first, since two C strings cannot be
    // added.
    for (int port = 1; port <= 17; ++port) seventeen += (port > 1 ? "," : "") + ("127.0.0.1:" + std::to_string(port));
    const struct {
        std::string value;
        const char* warning;
    } limits[] = {
        {seventeen, "KAVIO_RPC_SERVERS names more than 16 servers; '127.0.0.1:17'"},
        {std::string(5000, 'a'), "KAVIO_RPC_SERVERS is 5000 bytes long, over the limit of 4160"},
    };
    for (const auto& limit : limits) {
        SCOPED_TRACE(limit.warning);
        init_with(limit.value);
        // Called only to open the plugin and so produce the warning; the list itself is not
        // needed.
        devices();
        EXPECT_TRUE(warned(limit.warning)) << captured_text();
        deinit();
    }
}

}  // namespace
}  // namespace llama_e2e
