// Runs part of a test in a forked child, so that the memory it takes can be
// read from the child alone and a runaway allocation or a hang fails the
// test instead of filling the machine or stalling the suite.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace llama_e2e {

struct ChildRun {
    bool reported = false;   // the child ran body to its end and reported back
    std::string ending;      // how the child ended when it did not report
    int32_t status = 0;      // what body returned
    uint64_t peak_rss = 0;   // the child's peak resident memory (VmHWM), bytes
    uint64_t start_rss = 0;  // its resident memory when body started (VmRSS), bytes
    std::vector<kavio_test::LogLine> lines;  // log lines captured in the child
};

// A figure of /proc/self/status in bytes ("VmHWM", "VmRSS", "VmSize"; kB
// there); 0 when the key is missing.
uint64_t status_bytes(const std::string& key);

// Forks; the child limits its address space to what it has mapped plus
// address_budget bytes, arms an alarm of `seconds`, runs body and reports.
// body must not start threads that outlive it; the log capture of the
// calling test keeps collecting in the child.
ChildRun run_in_child(const std::function<int32_t()>& body, uint64_t address_budget, unsigned seconds);

}  // namespace llama_e2e
