// Forked children with a time bound (see bounded_child.hpp).
#include "bounded_child.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kavio/kavio.h"

namespace llama_e2e {
namespace {

// Exit codes of a child that did not hand its text back.
constexpr int kThrew = 3;
constexpr int kWriteFailed = 4;
constexpr int kNoLimit = 5;

// Loops because a pipe may take less than was asked for: with 10000 bytes to send and 4096 taken,
// the next write starts at offset 4096. A write interrupted by a signal is repeated. Empty data
// succeeds without any write.
bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The child: limits, then its resident memory on the first line, then
// body's text.
[[noreturn]] void run_child(int fd, const std::function<std::string()>& body, const ChildLimits& limits) {
    ::signal(SIGALRM, SIG_DFL);
    ::alarm(limits.seconds);
    if (limits.address_budget != 0) {
        // RLIMIT_AS counts what is already mapped, and the child starts with the parent's
        // mappings, so the budget is added to the current VmSize. With 300 MiB mapped and a budget
        // of 64 MiB the cap is 364 MiB.
        const rlim_t cap = status_bytes("VmSize") + limits.address_budget;
        const rlimit space{cap, cap};
        if (::setrlimit(RLIMIT_AS, &space) != 0) ::_exit(kNoLimit);
    }
    // Sent before body runs, so the parent gets the starting figure even when body hangs or
    // crashes.
    if (!write_all(fd, std::to_string(status_bytes("VmRSS")) + "\n")) ::_exit(kWriteFailed);
    std::string text;
    // An exception must not unwind past the fork into the parent's copied test code. The child
    // leaves by _exit, which skips the exit handlers and stdio buffers inherited from the parent.
    try {
        text = body();
    } catch (...) {
        ::_exit(kThrew);
    }
    ::_exit(write_all(fd, text) ? 0 : kWriteFailed);
}

std::string describe_exit(int code) {
    switch (code) {
        case kThrew: return "the body threw";
        case kWriteFailed: return "the child could not hand its text back";
        case kNoLimit: return "the child could not limit its address space";
        default: return "the child exited with " + std::to_string(code);
    }
}

}  // namespace

ChildRun run_in_child(const std::function<std::string()>& body, const ChildLimits& limits) {
    ChildRun run;
    int fds[2];
    if (::pipe(fds) != 0) {
        run.ending = "pipe failed";
        return run;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        run.ending = "fork failed";
        return run;
    }
    if (pid == 0) {
        ::close(fds[0]);
        run_child(fds[1], body, limits);
    }
    ::close(fds[1]);
    std::string data;
    char buffer[4096];
    // The pipe is drained before the wait: a child with more text than the pipe holds would
    // otherwise block in write until its alarm. The loop ends at end of file, which needs the
    // parent's own write end closed first.
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    pid_t waited = -1;
    do {
        // wait4 gives the resource usage of this one child, where getrusage would merge all
        // children waited for.
        waited = ::wait4(pid, &status, 0, &usage);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) {
        run.ending = "wait4 failed";
        return run;
    }
    // Linux gives ru_maxrss in kilobytes.
    run.peak_rss = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
    // The first newline ends the child's memory figure; later ones belong to body's text.
    // "5242880\na\nb\n" gives start_rss 5242880 and output "a\nb\n".
    const size_t first = data.find('\n');
    if (first != std::string::npos) {
        run.start_rss = std::strtoull(data.c_str(), nullptr, 10);
        run.output = data.substr(first + 1);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        run.finished = true;
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
        run.ending = "the call did not return within " + std::to_string(limits.seconds) + " s";
    } else if (WIFSIGNALED(status)) {
        run.ending = "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
    } else {
        run.ending = describe_exit(WEXITSTATUS(status));
    }
    return run;
}

std::string status_report(int32_t status) {
    std::string report = std::to_string(status) + "\n";
    // Iterates over copies, so flattening newlines leaves the capture unchanged.
    for (kavio_test::LogLine line : kavio_test::captured_lines()) {
        for (char& c : line.message) c = c == '\n' ? ' ' : c;
        report += std::to_string(static_cast<int>(line.level)) + "\t" + line.message + "\n";
    }
    return report;
}

bool ChildReport::has(kavio_LogLevel level, const std::string& message) const {
    for (const kavio_test::LogLine& line : lines) {
        if (line.level == level && line.message == message) return true;
    }
    return false;
}

std::string ChildReport::text() const {
    std::string text;
    for (const kavio_test::LogLine& line : lines) text += line.message + "\n";
    return text;
}

ChildReport read_report(const ChildRun& run) {
    ChildReport report;
    std::istringstream in(run.output);
    std::string line;
    // Without a finished run and a first line, the report keeps its default KAVIO_ERROR_UNKNOWN
    // and has no lines.
    if (!run.finished || !std::getline(in, line) || line.empty()) return report;
    report.status = static_cast<int32_t>(std::atoi(line.c_str()));
    while (std::getline(in, line)) {
        // Splits at the first tab, which follows the numeric level, so tabs inside a message
        // survive.
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        report.lines.push_back(
            {static_cast<kavio_LogLevel>(std::atoi(line.substr(0, tab).c_str())), line.substr(tab + 1)});
    }
    return report;
}

uint64_t status_bytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon is part of the comparison, so a key cannot match a longer name that begins
        // with it. "VmRSS:    2048 kB" yields 2097152: strtoull skips the blanks and stops before
        // the unit.
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
        }
    }
    return 0;
}

}  // namespace llama_e2e
