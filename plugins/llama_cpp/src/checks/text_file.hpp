// Reading the small text files a request may name (chat templates, grammars).
#pragma once

#include <string>

namespace kavio::llama_plugin {

// Largest text file accepted, in bytes.
inline constexpr long long kMaxTextFileBytes = 4LL * 1024 * 1024;

// Reads the whole file into out. False for an empty path, anything but a
// readable regular file (readable_file's rule), a read error, or a file larger
// than kMaxTextFileBytes.
bool read_text_file(const char* path, std::string& out);

}  // namespace kavio::llama_plugin
