/*
 * Reads a whole regular file into a string, byte for byte and bounded by kMaxTextFileBytes; the
 * caller's string changes only on success.
 */
#include "text_file.hpp"

#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace kavio::llama_plugin {

bool read_text_file(const char* path, std::string& out) {
    if (path == nullptr || path[0] == '\0') return false;
    struct stat info {};
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (info.st_size > kMaxTextFileBytes) return false;
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::string text;
    text.reserve(static_cast<size_t>(info.st_size));
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // The size is checked again because the file can grow between stat and the read.
    if (file.bad() || static_cast<long long>(text.size()) > kMaxTextFileBytes) return false;
    out.swap(text);
    return true;
}

}  // namespace kavio::llama_plugin
