// Runs part of a test in a forked child with a time bound, so that a call
// which may hang, crash, abort or meet a resource limit (setrlimit) cannot
// take the test binary or the machine with it: a hang shows as a failure
// instead of a stuck run, and the memory the call takes is the child's alone.
//
// The child shares the parent's memory as it was at the fork, handles and log
// capture included, but none of its other threads: it must not reach
// inference (ggml's OpenMP worker pool does not survive a fork), only loads,
// context creation, file work and calls refused before they decode.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace llama_e2e {

struct ChildLimits {
    unsigned seconds = 60;        // the child is killed by SIGALRM after this
    uint64_t address_budget = 0;  // when set, RLIMIT_AS: what the child has mapped plus this, bytes
};

struct ChildRun {
    bool finished = false;   // body returned within the time and its text was handed back whole
    std::string output;      // the text body returned
    std::string ending;      // otherwise how the child ended ("killed by signal 11 (Segmentation fault)", ...)
    uint64_t start_rss = 0;  // the child's resident memory when body started (VmRSS), bytes
    uint64_t peak_rss = 0;   // the child's peak resident memory (ru_maxrss), bytes
};

// Forks; the child applies the limits, runs body and exits after handing its
// text back. No gtest assertion may be used inside body: report through the
// text (status_report below for a status and the log).
ChildRun run_in_child(const std::function<std::string()>& body, const ChildLimits& limits = {});

// In the child: a status on the first line, then one "level<TAB>message" line
// per log line captured so far (newlines in messages become spaces).
std::string status_report(int32_t status);

struct ChildReport {
    int32_t status = KAVIO_ERROR_UNKNOWN;  // what the child reported; this when it reported none
    std::vector<kavio_test::LogLine> lines;
    bool has(kavio_LogLevel level, const std::string& message) const;  // a line with exactly this message
    std::string text() const;  // every message, one per line, for failure output
};

// In the parent: the report of a child whose body returned status_report.
ChildReport read_report(const ChildRun& run);

// A figure of /proc/self/status in bytes ("VmHWM", "VmRSS", "VmSize"; kB
// there); 0 when the key is missing.
uint64_t status_bytes(const std::string& key);

}  // namespace llama_e2e
