// Running a call in a forked child process, so that a call which may hang,
// end the process or meet a resource limit (setrlimit) cannot take the test
// binary with it, and a hang shows as a failure instead of a stuck run.
//
// The child shares the parent's memory as it was at the fork, handles and log
// capture included, but none of its other threads: it must not run inference
// (ggml's OpenMP worker pool does not survive a fork), only loads, context
// creation and file work.
#pragma once

#include <functional>
#include <string>

namespace llama_e2e {

struct ChildResult {
    bool finished = false;  // the function returned within the time
    std::string output;     // what it returned
    std::string failure;    // otherwise: how the child ended
};

// Runs fn in a child process that is killed after `seconds`; the child ends
// with _exit after handing fn's result back. No gtest assertion may be used
// inside fn: report through the returned text.
ChildResult run_in_child(const std::function<std::string()>& fn, unsigned seconds = 60);

// The status a child reports as the first line of its text ("-1003\n..."),
// KAVIO_ERROR_UNKNOWN when there is none; the text after it in rest.
int child_status(const ChildResult& result, std::string* rest = nullptr);

}  // namespace llama_e2e
