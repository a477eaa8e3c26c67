/*
 * Answers how many bytes are free on the host or on a device, letting a valid test figure override
 * both before the kernel or the backend is asked.
 */
#include "placement/free_memory.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace kavio::llama_plugin {
namespace {

// The test figure, when the variable holds a whole number of bytes.
std::optional<uint64_t> test_figure() {
    const char* text = std::getenv(kTestFreeMemoryVariable);
    if (text == nullptr || text[0] == '\0') return std::nullopt;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // Trailing characters void the figure: "4096" counts, "4096k" is ignored and the real memory
    // is read.
    if (end == text || *end != '\0') return std::nullopt;
    return static_cast<uint64_t>(value);
}

}  // namespace

std::optional<uint64_t> free_host_memory() {
    if (const auto figure = test_figure()) return figure;
    std::ifstream meminfo("/proc/meminfo");
    constexpr std::string_view kKey = "MemAvailable:";  // followed by a figure in KiB
    std::string line;
    while (std::getline(meminfo, line)) {
        if (line.compare(0, kKey.size(), kKey) != 0) continue;
        const unsigned long long kib = std::strtoull(line.c_str() + kKey.size(), nullptr, 10);
        // strtoull skips the padding and stops at the unit, so a figure of 2048 returns 2097152
        // bytes.
        return static_cast<uint64_t>(kib) * 1024;
    }
    return std::nullopt;
}

std::optional<uint64_t> free_device_memory(ggml_backend_dev_t device) {
    if (const auto figure = test_figure()) return figure;
    size_t free = 0;
    size_t total = 0;
    ggml_backend_dev_memory(device, &free, &total);
    // Zero free with a nonzero total is a full device and is returned as 0.
    if (free == 0 && total == 0) return std::nullopt;
    return static_cast<uint64_t>(free);
}

}  // namespace kavio::llama_plugin
