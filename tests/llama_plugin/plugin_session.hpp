// A runtime started from the build tree, where kavio_init finds the llama.cpp
// plugin next to libkavio, plus helpers to load the fixture models and to run
// generations through the C interface.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kavio/kavio.h"
#include "support/log_capture.hpp"

namespace llama_e2e {

using namespace kavio_test;  // the shared log capture

constexpr const char* kPluginId = "llama_cpp";

// Path of a generated fixture model ("oracle.gguf", "random.gguf", ...).
std::string fixture(const std::string& name);

// A create record for a model file on the CPU, everything else default. The
// path is copied, so the record stays valid after a temporary argument dies.
kavio_LlmCreateInput create_input(const std::string& model_path, int32_t n_ctx = 0);

// One generation request; empty vectors and zeros mean "not set".
struct Request {
    std::string prompt;
    std::vector<int32_t> tokens;
    int32_t max_tokens = 0;
    std::vector<std::string> stops;
    int32_t n_past = 0;
    int32_t n_keep = 0;
    const kavio_SamplerConfig* sampler = nullptr;
    bool stream = false;
    // With stream: the callback answers false on this piece (0-based).
    int refuse_piece = -1;
    // With stream: called with each piece's index once it is collected, on
    // the generating thread.
    std::function<void(size_t)> on_piece;
};

struct Generation {
    int32_t status = KAVIO_ERROR_UNKNOWN;
    std::string text;
    std::string finish;  // "" when the call failed
    std::vector<std::string> pieces;
    kavio_LlmGenerateOutput output{};  // text already released
};

Generation generate(kavio_LLM* handle, const Request& request);

// A token callback that collects the pieces and answers false on piece
// refuse_piece (0-based; -1 = never).
struct StreamState {
    std::vector<std::string>* pieces;
    int refuse_piece;
    const std::function<void(size_t)>* on_piece = nullptr;  // called after collecting, when set
};
bool collect_piece(const char* piece, void* user_data);

// "llama_cpp: prefix cache reused ..." lines logged so far.
std::vector<std::string> reuse_lines();

// A file under the test's temporary directory, unique to this process.
std::string temp_path(const std::string& name);
void write_file(const std::string& path, const std::string& content);

// The plugin's test figure of free memory, set for one scope.
class FreeMemory {
public:
    explicit FreeMemory(uint64_t bytes) { ::setenv(kVariable, std::to_string(bytes).c_str(), 1); }
    ~FreeMemory() { ::unsetenv(kVariable); }
    FreeMemory(const FreeMemory&) = delete;
    FreeMemory& operator=(const FreeMemory&) = delete;

private:
    static constexpr const char* kVariable = "KAVIO_LLAMA_CPP_TEST_FREE_MEMORY";
};

// Every test gets a fresh runtime with the plugin found on disk and the log
// collected; handles made through load()/create() are destroyed afterwards.
class PluginSession : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads a fixture and fails the test when that does not work.
    kavio_LLM* load(const std::string& fixture_name, int32_t n_ctx = 0);
    int32_t create(const kavio_LlmCreateInput& input, kavio_LLM** handle);

private:
    std::vector<kavio_LLM*> handles_;
};

}  // namespace llama_e2e
