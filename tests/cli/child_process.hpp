// Runs a program with pipes on its standard streams, for tests of command-line
// programs: feed stdin, watch stdout and stderr while it runs, send signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace cli_test {

class ChildProcess {
public:
    // Starts argv[0] with the arguments; the environment is inherited.
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess(); // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void write_stdin(const std::string& text);
    void close_stdin();

    // Collects output until done(stdout, stderr) holds or the timeout passes;
    // returns whether it held.
    bool wait_for_output(const std::function<bool(const std::string&, const std::string&)>& done,
                         std::chrono::milliseconds timeout);

    void send_signal(int signal);

    // Collects output until the child exits (killing it after the timeout) and
    // returns its exit code; -1 when it was killed by a signal or timed out.
    int wait(std::chrono::milliseconds timeout);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    bool timed_out() const { return timed_out_; }
    int term_signal() const { return term_signal_; }

private:
    bool pump(std::chrono::milliseconds budget); // false once both streams hit EOF

    pid_t pid_ = -1;
    int in_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    bool timed_out_ = false;
    int term_signal_ = 0;
};

struct Outcome {
    int exit_code; // -1: killed by a signal or timed out
    std::string out;
    std::string err;
};

// Runs a program to completion with the given stdin.
Outcome run(const std::vector<std::string>& argv, const std::string& input = "",
            std::chrono::milliseconds timeout = std::chrono::seconds(60));

} // namespace cli_test
