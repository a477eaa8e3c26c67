// Two facts about the running process: where the runtime library lives and
// how much memory the process holds.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kavio {

// Directory of the loaded runtime library (links resolved). Throws
// std::runtime_error when it cannot be found.
std::filesystem::path module_directory();

// Resident set size of the process in bytes, or -1 when unreadable.
std::int64_t resident_set_bytes() noexcept;

}  // namespace kavio
