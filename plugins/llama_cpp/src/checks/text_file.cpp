/*
 * Loads a whole small file into a string through one descriptor, so the type check, size check and
 * read all concern the same open file.
 */
#include "checks/text_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <sys/stat.h>

#include "checks/regular_file.hpp"

namespace kavio::llama_plugin {

bool read_text_file(const char* path, std::string& out) {
    const int fd = open_regular_file(path);
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size > kMaxTextFileBytes) {
        ::close(fd);
        return false;
    }
    std::string text;
    text.reserve(static_cast<size_t>(info.st_size));
    char chunk[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        // A signal that interrupts the read before any byte arrives is no failure, so try again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
        // The file may have grown since fstat.
        if (static_cast<long long>(text.size()) > kMaxTextFileBytes) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (!ok) return false;
    // Reached only after a complete read, so out keeps its old content whenever false is returned.
    out.swap(text);
    return true;
}

}  // namespace kavio::llama_plugin
