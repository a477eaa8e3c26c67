// Shared pieces of the fuzz targets that drive the llama.cpp plugin through
// the C interface only: the runtime is the gcc-built libkavio of a normal
// build, found through the RUNPATH, and it finds the plugin next to itself.
// Every input must end in a status code; a crash, an abort or a leak is a
// finding.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kavio/kavio.h"

namespace fuzz_plugin {

inline void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_plugin: %s\n", what);
        std::abort();
    }
}

// The runtime and llama.cpp are built without coverage instrumentation, so
// libFuzzer would see only this harness. Their log lines stand in: each line,
// digits dropped, sets one of these counters, and an input that makes
// llama.cpp say something new is kept in the corpus.
constexpr size_t kLineCounters = 1 << 14;
__attribute__((section("__libfuzzer_extra_counters"), used)) inline uint8_t g_line_counters[kLineCounters];

inline void count_line(kavio_LogLevel level, const char* line) {
    uint64_t hash = 1469598103934665603ull ^ static_cast<uint64_t>(level);
    for (const char* c = line; *c != '\0'; ++c) {
        if (*c >= '0' && *c <= '9') continue;
        hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
    }
    __atomic_store_n(&g_line_counters[hash % kLineCounters], 1, __ATOMIC_RELAXED);
}

// Starts the runtime once per process with the log silenced (and counted).
inline void start_runtime() {
    kavio_set_log(count_line);
    check(kavio_init() == KAVIO_OK, "kavio_init failed");
}

// A file in the working directory, unique to this process (parallel fuzzing
// jobs share the directory).
inline std::string scratch_path(const char* name) {
    return "fuzz_plugin." + std::to_string(getpid()) + "." + name;
}

inline void write_bytes(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    check(file != nullptr, "cannot write the scratch file");
    check(size == 0 || std::fwrite(data, 1, size, file) == size, "short write of the scratch file");
    check(std::fclose(file) == 0, "cannot close the scratch file");
}

// A fixture model of the normal build: $KAVIO_FIXTURE_DIR, else the directory
// the build was configured with.
inline std::string fixture(const char* name) {
    const char* dir = std::getenv("KAVIO_FIXTURE_DIR");
    return std::string(dir != nullptr && dir[0] != '\0' ? dir : KAVIO_FIXTURE_DIR_DEFAULT) + "/" + name;
}

// Statuses the C interface documents; anything else means a broken contract.
inline bool known_status(int32_t status) {
    return status == KAVIO_OK || std::string(kavio_get_error_message(status)) != "Unknown error code";
}

inline bool count_token(const char*, void*) { return true; }

// One short greedy generation from a tiny prompt; the status is returned,
// the text released.
inline int32_t generate_briefly(kavio_LLM* handle) {
    kavio_GenerationConfig config{};
    config.max_tokens = 2;
    kavio_LlmGenerateInput input{};
    input.prompt = "Hello";
    input.config = &config;
    input.on_token = count_token;
    kavio_LlmGenerateOutput output{};
    const int32_t status = kavio_llm_generate(handle, &input, &output);
    check(known_status(status), "generate returned an undocumented status");
    check(status == KAVIO_OK || output.text == nullptr, "failed generate handed out text");
    kavio_free(output.text);
    return status;
}

}  // namespace fuzz_plugin
