#include "checks/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavio::llama_plugin {

int open_regular_file(const char* path) {
    if (path == nullptr || path[0] == '\0') return -1;
    // stat first: opening some devices has effects of its own.
    struct stat info {};
    if (::stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    // O_NONBLOCK: should the path have become a FIFO since, open returns at once.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    // Regular files ignore O_NONBLOCK; clear it all the same for plain reads.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool readable_file(const char* path) {
    const int fd = open_regular_file(path);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace kavio::llama_plugin
