/*
 * Saves state files by writing a temporary neighbour, syncing it, checking its size and renaming
 * it over the target. The caller's write callback fills the temporary by name, and any failure
 * before the rename ends in its removal. A separate writer lays out a sequence's state in one pass
 * and reports success only once the file has closed without error.
 */
#include "generation/session_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace kavio::llama_plugin {
namespace {

std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Creates a file no one else has, named after path; its name, or "" with
// error set.
std::string create_temporary(const std::string& path, int& error) {
    // Shared by all threads, so two saves to one path at the same time get different names; the
    // process id separates processes.
    static std::atomic<uint64_t> counter{0};
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string name = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        // O_EXCL makes the check and the creation one step: an existing file is never opened or
        // truncated.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        // Only a name already taken, such as a leftover of an earlier process with the same id, is
        // worth another try. A missing directory or a full disk would fail the same way each time.
        if (errno != EEXIST) break;
    }
    error = errno;
    return {};
}

// Flushes the file's data to the disk; its size, or -1 with error set.
int64_t flush_file(const std::string& name, int& error) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat info {};
    int64_t size = -1;
    // fsync works on the file, not on what this descriptor wrote, so a read-only one opened after
    // the writer has closed its own is enough.
    if (::fsync(fd) == 0 && ::fstat(fd, &info) == 0) {
        size = static_cast<int64_t>(info.st_size);
    } else {
        error = errno;
    }
    ::close(fd);
    return size;
}

// Makes a rename inside the directory of path durable (best effort).
void flush_directory_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // "a/b.bin" gives "a", "/b.bin" gives "/" and a bare "b.bin" gives the current directory.
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string save_session_file(const char* path, uint64_t expected_bytes,
                              const std::function<bool(const char*)>& write) {
    const std::string target = path;
    int error = 0;
    const std::string temporary = create_temporary(target, error);
    if (temporary.empty()) return "cannot create a temporary file next to it: " + error_text(error);
    std::string failure;
    // The order matters: the rename is reached only after the data is on disk and its size
    // matches, so a crash cannot leave the target name on a half-written file.
    if (!write(temporary.c_str())) {
        failure = "writing the state failed";
    } else if (const int64_t size = flush_file(temporary, error); size < 0) {
        failure = "cannot flush the state to the disk: " + error_text(error);
    } else if (static_cast<uint64_t>(size) != expected_bytes) {
        // stdio loses a failed write of its last buffer when the file closes.
        failure = "the state file has " + std::to_string(size) + " of its " + std::to_string(expected_bytes) +
                  " bytes";
    } else if (::rename(temporary.c_str(), path) != 0) {
        failure = "cannot replace the file: " + error_text(errno);
    }
    if (!failure.empty()) {
        ::unlink(temporary.c_str());
        return failure;
    }
    // The new file is already in place, so trouble here is not reported as a failed save.
    flush_directory_of(target);
    return {};
}

bool write_sequence_file(const char* path, const std::vector<llama_token>& tokens, const std::string& architecture,
                         const std::function<bool(std::vector<uint8_t>&)>& fill) {
    std::vector<uint8_t> state;
    // The state is fetched before the file is opened, so a failing fill leaves the file at path as
    // it was.
    if (!fill(state)) return false;
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    const uint32_t fields[3] = {LLAMA_STATE_SEQ_MAGIC, LLAMA_STATE_SEQ_VERSION, static_cast<uint32_t>(tokens.size())};
    const auto name_length = static_cast<uint32_t>(architecture.size());
    // Each step runs only if the ones before it succeeded. Empty parts skip fwrite, whose return
    // of 0 for them would need its own case.
    bool ok = std::fwrite(fields, sizeof(fields), 1, file) == 1;
    ok = ok && (tokens.empty() || std::fwrite(tokens.data(), sizeof(llama_token), tokens.size(), file) == tokens.size());
    ok = ok && std::fwrite(&name_length, sizeof(name_length), 1, file) == 1;
    ok = ok && (name_length == 0 || std::fwrite(architecture.data(), 1, name_length, file) == name_length);
    ok = ok && (state.empty() || std::fwrite(state.data(), 1, state.size(), file) == state.size());
    // fclose comes first so that the file is closed even after a failed write; it also reports
    // errors from flushing the last buffer.
    return std::fclose(file) == 0 && ok;
}

}  // namespace kavio::llama_plugin
