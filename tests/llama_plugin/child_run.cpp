/*
 * Runs a body in a forked child under an address space limit and an alarm, and carries its status,
 * memory figures and captured log lines back as text over a pipe. The child writes the report only
 * after the body returns, so a child that dies earlier leaves the parent to describe its end from
 * the wait status. Writer and parser share one format and must change together.
 */
#include "child_run.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace llama_e2e {
namespace {


void write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // A write may accept only part of the data, so done advances by what was taken.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// The report: status, start and peak memory on the first line, then one
// "level<TAB>message" line per log line (newlines in messages become spaces).
[[noreturn]] void report_and_exit(int fd, int32_t status, uint64_t start_rss) {
    std::ostringstream out;
    out << status << ' ' << start_rss << ' ' << status_bytes("VmHWM") << '\n';
    // Each line is copied, which leaves the capture itself unchanged.
    for (kavio_test::LogLine line : kavio_test::captured_lines()) {
        for (char& c : line.message) c = c == '\n' ? ' ' : c;
        out << static_cast<int>(line.level) << '\t' << line.message << '\n';
    }
    write_all(fd, out.str());
    ::_exit(0);
}

}  // namespace

uint64_t status_bytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon in the comparison stops a key from matching a longer name that begins with it.
        // For "VmRSS:  1234 kB" parsing stops at the space before kB and yields 1234 * 1024 =
        // 1263616.
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
        }
    }
    return 0;
}

ChildRun run_in_child(const std::function<int32_t()>& body, uint64_t address_budget, unsigned seconds) {
    ChildRun run;
    int fds[2];
    if (::pipe(fds) != 0) {
        run.ending = "pipe failed";
        return run;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        run.ending = "fork failed";
        return run;
    }
    if (pid == 0) {
        ::close(fds[0]);
        // Measured after the fork, so mappings inherited from the parent do not use up the budget.
        const rlimit limit{status_bytes("VmSize") + address_budget, RLIM_INFINITY};
        ::setrlimit(RLIMIT_AS, &limit);
        ::alarm(seconds);
        const uint64_t start_rss = status_bytes("VmRSS");
        // body() is evaluated before the call is entered, so the peak read inside covers its work.
        report_and_exit(fds[1], body(), start_rss);
    }
    ::close(fds[1]);
    std::string data;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;) data.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
    if (WIFSIGNALED(wait_status)) {
        run.ending = std::string("killed by signal ") + std::to_string(WTERMSIG(wait_status)) + " (" +
                     ::strsignal(WTERMSIG(wait_status)) + ")";
        return run;
    }
    std::istringstream in(data);
    // Extraction fails on an empty pipe, for instance when the body called exit itself.
    if (!(in >> run.status >> run.start_rss >> run.peak_rss)) {
        run.ending = "no report, exit status " + std::to_string(WEXITSTATUS(wait_status));
        return run;
    }
    run.reported = true;
    std::string line;
    std::getline(in, line);  // the end of the first line
    while (std::getline(in, line)) {
        // Only the first tab separates, so tabs within a message survive: "2\ta\tb" gives level 2
        // and message "a\tb".
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        run.lines.push_back({static_cast<kavio_LogLevel>(std::atoi(line.substr(0, tab).c_str())), line.substr(tab + 1)});
    }
    return run;
}

}  // namespace llama_e2e
