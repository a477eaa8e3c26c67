// How much memory is free for a new context: host RAM as the kernel counts it
// and an accelerator's own report, or a figure given to the tests.
#pragma once

#include <cstdint>
#include <optional>

#include <ggml-backend.h>

namespace kavio::llama_plugin {

// Environment variable, for tests only: a byte count taken as the free memory
// of the host and of every device, so that fitting can be shown without
// filling the machine.
inline constexpr const char* kTestFreeMemoryVariable = "KAVIO_LLAMA_CPP_TEST_FREE_MEMORY";

// Free host memory in bytes: MemAvailable of /proc/meminfo (what can be
// allocated without swapping, reclaimable caches included). Nothing when it
// cannot be read.
std::optional<uint64_t> free_host_memory();

// Free memory of an accelerator in bytes, as its backend reports it. Nothing
// when the backend reports no figures.
std::optional<uint64_t> free_device_memory(ggml_backend_dev_t device);

}  // namespace kavio::llama_plugin
