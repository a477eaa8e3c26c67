/*
 * Forks a child that runs the callback and sends its text back through a pipe, while the parent
 * reads to end of file, reaps the child and turns its wait status into a result. Exit codes 3 and
 * 4 mark a thrown exception and a failed write.
 */
#include "child_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kavio/kavio.h"

namespace llama_e2e {

ChildResult run_in_child(const std::function<std::string()>& fn, unsigned seconds) {
    ChildResult result;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        result.failure = "pipe failed";
        return result;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        result.failure = "fork failed";
        return result;
    }
    // The default SIGALRM action replaces an inherited handler, so the alarm ends the child.
    // Leaving by _exit skips the exit handlers and stdio buffers copied from the parent.
    if (pid == 0) {
        ::close(pipe_fds[0]);
        ::signal(SIGALRM, SIG_DFL);
        ::alarm(seconds);
        std::string text;
        try {
            text = fn();
        } catch (...) {
            ::_exit(3);
        }
        const char* data = text.data();
        size_t left = text.size();
        while (left > 0) {
            const ssize_t n = ::write(pipe_fds[1], data, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ::_exit(4);
            data += n;
            left -= static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char buffer[4096];
    // Drained before waitpid: a child whose text exceeds the pipe's capacity blocks in write until
    // the parent reads.
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        result.finished = true;
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
        result.failure = "the call did not return within " + std::to_string(seconds) + " s";
    } else if (WIFSIGNALED(status)) {
        result.failure = "the child died of signal " + std::to_string(WTERMSIG(status));
    } else {
        result.failure = "the child exited with " + std::to_string(WEXITSTATUS(status));
    }
    return result;
}

int child_status(const ChildResult& result, std::string* rest) {
    if (!result.finished || result.output.empty()) return KAVIO_ERROR_UNKNOWN;
    // "-1003\nabc" gives end 5, status -1003 and rest "abc". Without a newline the whole text is
    // parsed and rest becomes empty; the early return above leaves rest untouched.
    const size_t end = result.output.find('\n');
    if (rest != nullptr) *rest = end == std::string::npos ? "" : result.output.substr(end + 1);
    return std::atoi(result.output.substr(0, end).c_str());
}

}  // namespace llama_e2e
