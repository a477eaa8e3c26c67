/*
 * Locates the binary holding this code and measures the process's resident memory; the first
 * throws on failure, the second returns -1.
 */
#include "process_info.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace kavio {

std::filesystem::path module_directory() {
    Dl_info info{};
    // The function's own address leads dladdr to the module containing it.
    if (dladdr(reinterpret_cast<const void*>(&module_directory), &info) == 0 ||
        info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
        throw std::runtime_error("cannot locate the kavio shared library on disk");
    }
    return std::filesystem::canonical(info.dli_fname).parent_path();
}

std::int64_t resident_set_bytes() noexcept {
    try {
        std::ifstream statm("/proc/self/statm");
        if (!statm) return -1;
        std::int64_t total_pages = 0;
        std::int64_t resident_pages = 0;
        if (!(statm >> total_pages >> resident_pages)) return -1;
        // statm counts pages: 100 pages of 4096 bytes give 409600.
        return resident_pages * static_cast<std::int64_t>(sysconf(_SC_PAGESIZE));
    } catch (...) {
        return -1;
    }
}

}  // namespace kavio
