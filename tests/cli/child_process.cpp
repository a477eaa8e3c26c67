/*
 * Runs a program with its standard streams on pipes and gathers its output in two growing strings.
 * The constructor forks; after that, output moves only inside pump(), which wait_for_output() and
 * wait() call in a loop. A descriptor of -1 marks a closed stream, and wait() sets pid_ to -1 once
 * the child is reaped. run() chains the steps: write stdin, close it so that the child sees end of
 * input, then wait.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace cli_test {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + " failed");
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    int in[2], out[2], err[2];
    // O_CLOEXEC drops these descriptors at exec, while the copies dup2 makes on 0, 1 and 2
    // survive. Without it the child would hold in[1] itself and never see end of input.
    check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0, "pipe2");
    pid_ = fork();
    check(pid_ >= 0, "fork");
    if (pid_ == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::perror("execv");
        // _exit skips the exit handlers and stdio buffers copied from the test process, which must
        // not run or be flushed twice.
        _exit(127);
    }
    // As long as this process held a write end of out or err, reading them would never reach end
    // of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_fd_ = out[0];
    err_fd_ = err[0];
    signal(SIGPIPE, SIG_IGN); // a child that exits early must not kill the test
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_fd_, err_fd_}) {
        if (fd >= 0) close(fd);
    }
}

void ChildProcess::write_stdin(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // With SIGPIPE ignored, writing to a child that has gone fails with EPIPE and throws here.
        check(n > 0, "write to the child's stdin");
        done += static_cast<size_t>(n);
    }
}

void ChildProcess::close_stdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

bool ChildProcess::pump(std::chrono::milliseconds budget) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    const int open_streams = (out_fd_ >= 0 ? 1 : 0) + (err_fd_ >= 0 ? 1 : 0);
    if (open_streams == 0) return false;
    // A timeout or an interrupted poll counts as still open; the callers check their own
    // deadlines.
    if (poll(fds, 2, static_cast<int>(budget.count())) <= 0) return true;
    std::string* sinks[2] = {&out_, &err_};
    int* descriptors[2] = {&out_fd_, &err_fd_};
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(fds[i].fd);
            *descriptors[i] = -1;
        }
    }
    return true;
}

bool ChildProcess::wait_for_output(const std::function<bool(const std::string&, const std::string&)>& done,
                                   std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(out_, err_)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !pump(std::min(left, std::chrono::milliseconds(100)))) return done(out_, err_);
    }
    return true;
}

void ChildProcess::send_signal(int signal) { kill(pid_, signal); }

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pump(std::chrono::milliseconds(100))) {
        if (std::chrono::steady_clock::now() > deadline) {
            timed_out_ = true;
            break;
        }
    }
    if (timed_out_) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
    // A child that catches SIGINT and exits with 130 gives 130; one killed by SIGINT gives -1,
    // with 2 in term_signal_.
    return !timed_out_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Outcome run(const std::vector<std::string>& argv, const std::string& input, std::chrono::milliseconds timeout) {
    ChildProcess child(argv);
    if (!input.empty()) child.write_stdin(input);
    child.close_stdin();
    const int code = child.wait(timeout);
    return {code, child.out(), child.err()};
}

} // namespace cli_test
