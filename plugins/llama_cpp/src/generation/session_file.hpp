// Replacing a KV-cache state file without losing the last good one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <llama.h>

namespace kavio::llama_plugin {

// Has write fill a new temporary file next to path (same directory, so the
// rename cannot cross file systems), checks that it holds expected_bytes,
// flushes it to the disk and renames it over path. Empty on success, else why
// not; on failure path is untouched and the temporary is removed. write gets
// the temporary's path and answers whether it wrote everything.
std::string save_session_file(const char* path, uint64_t expected_bytes,
                              const std::function<bool(const char*)>& write);

// Writes a sequence's state file at path: llama.cpp's sequence magic and
// version and the token count (u32 each), the tokens, the architecture's name
// (u32 length, bytes) and the state fill() puts into its argument (answering
// whether it could). Whether everything was written.
bool write_sequence_file(const char* path, const std::vector<llama_token>& tokens, const std::string& architecture,
                         const std::function<bool(std::vector<uint8_t>&)>& fill);

}  // namespace kavio::llama_plugin
