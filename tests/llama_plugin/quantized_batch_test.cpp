// A Q8_0/Q4_0 model whose matrices fit ggml's AMX matmul (rows of whole
// 32-value blocks, multiples of 32 rows), fed a prompt of many tokens in one
// batch. On a CPU with AMX the weights land in llama.cpp's AMX buffer and the
// prompt's matmuls run on the tile kernels, which faulted when the compiler
// had dropped the tile configuration stores; on other CPUs the same calls run
// on ggml's usual quantized kernels.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "plugin_session.hpp"

namespace llama_e2e {
namespace {

using QuantizedModel = PluginSession;

// True when the kernel reports AMX INT8 for this CPU.
bool cpu_has_amx() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) == 0) return (line + " ").find(" amx_int8 ") != std::string::npos;
    }
    return false;
}

TEST_F(QuantizedModel, LongPromptInOneBatchGivesTheSameTextOnTwoHandles) {
    // 100 tokens of the synthetic vocabulary: two full 32-row blocks of the
    // tile kernel and a partial one, all in one micro-batch.
    Request request;
    for (int32_t i = 0; i < 100; ++i) request.tokens.push_back(300 + (i * 7) % 200);
    request.max_tokens = 12;

    std::vector<Generation> runs;
    for (int run = 0; run < 2; ++run) {
        // A fresh handle each time, so no prompt tokens come from a cache.
        kavio_LLM* handle = load("quantized.gguf");
        ASSERT_NE(handle, nullptr);
        runs.push_back(generate(handle, request));
        ASSERT_EQ(runs.back().status, KAVIO_OK) << captured_text();
    }
    EXPECT_EQ(runs[0].finish, "length");
    EXPECT_FALSE(runs[0].text.empty());
    EXPECT_EQ(runs[1].text, runs[0].text);

    if (cpu_has_amx()) {
        // The matrices really went to the AMX kernels.
        bool amx_buffer = false;
        for (const LogLine& line : captured_lines()) {
            amx_buffer = amx_buffer || line.message.find(" AMX model buffer size") != std::string::npos;
        }
        EXPECT_TRUE(amx_buffer) << captured_text();
    }
}

}  // namespace
}  // namespace llama_e2e
