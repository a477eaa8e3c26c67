#include "bounded_child.hpp"

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>

namespace llama_e2e {
namespace {

// Bytes of address space this process has mapped (VmSize), 0 if unknown.
unsigned long long mapped_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024ULL;
    }
    return 0;
}

}  // namespace

std::string ChildOutcome::describe() const {
    std::ostringstream out;
    if (exited) {
        out << "exit " << exit_code;
    } else {
        out << "signal " << signal;
    }
    out << ", peak " << peak_rss_kib << " KiB";
    return out.str();
}

ChildOutcome run_bounded_child(const std::function<int()>& body, unsigned seconds,
                               unsigned long long extra_bytes) {
    const unsigned long long limit = mapped_bytes() + extra_bytes;
    ChildOutcome outcome;
    const pid_t pid = fork();
    if (pid < 0) return outcome;
    if (pid == 0) {
        struct rlimit space {limit, limit};
        setrlimit(RLIMIT_AS, &space);
        signal(SIGALRM, SIG_DFL);
        alarm(seconds);
        _exit(body() & 0xff);
    }
    int status = 0;
    struct rusage usage {};
    pid_t waited = -1;
    do {
        waited = wait4(pid, &status, 0, &usage);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) return outcome;
    outcome.exited = WIFEXITED(status);
    outcome.exit_code = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    outcome.peak_rss_kib = usage.ru_maxrss;
    return outcome;
}

}  // namespace llama_e2e
