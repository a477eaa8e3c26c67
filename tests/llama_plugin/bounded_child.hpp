// Runs a piece of a test in a forked child with an alarm and an address-space
// limit, so that a crash, a hang or a memory blow-up shows as a failed
// expectation instead of taking the test binary or the machine down.
#pragma once

#include <functional>
#include <string>

namespace llama_e2e {

struct ChildOutcome {
    bool exited = false;      // ended through exit(); false = killed by a signal
    int exit_code = -1;       // when exited
    int signal = 0;           // when killed
    long peak_rss_kib = 0;    // the child's peak resident memory (ru_maxrss)
    std::string describe() const;  // "exit 3, peak 51234 KiB" / "signal 11 ..."
};

// Forks; the child runs body and exits with its result (0..255). The child
// is killed by SIGALRM after seconds and may grow its address space by at
// most extra_bytes beyond what the parent has mapped.
ChildOutcome run_bounded_child(const std::function<int()>& body, unsigned seconds,
                               unsigned long long extra_bytes);

}  // namespace llama_e2e
