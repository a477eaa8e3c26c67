// Shared ground of the call-safety tests: each case runs in a forked child
// with a time bound (bounded_child.hpp), because before the runtime kept
// handles alive during calls and held log lines back, these cases crashed the
// process or hung it. The child starts the runtime with the plugin from the
// build tree, runs the case, and hands back what it found wrong ("" when
// everything held). The parent of these tests never runs inference, so the
// children may (ggml's worker pool does not survive a fork of a process that
// used it).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "bounded_child.hpp"
#include "kavio/kavio.h"

namespace llama_e2e {

// What a child found wrong, one line per failed check.
class Verdict {
public:
    void expect(bool holds, const std::string& what);
    // status is want; the message names the last error otherwise.
    void expect_status(int32_t status, int32_t want, const std::string& what);
    // The calling thread's last error starts with prefix.
    void expect_error(const std::string& prefix, const std::string& what);
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// In the child: the plugin found next to libkavio (KAVIO_PLUGIN_PATH unset),
// KAVIO_FLASH_ATTENTION=off, the log hook of on_line (below) installed.
void prepare_runtime();
// prepare_runtime, then kavio_init.
void start_runtime(Verdict& verdict);

// In the child: a handle made from input, checked to succeed.
kavio_LLM* open_llm(Verdict& verdict, kavio_LlmCreateInput input);

// In the child: runs action once, from the log hook, for the first line that
// contains marker (after the line is recorded). The hook records every line.
void on_line(const std::string& marker, std::function<void()> action);
// In the child: lines the hook received that contain text.
int lines_with(const std::string& text);

// A case: its body runs in a child and returns its verdict's text.
struct SafetyCase {
    const char* name;
    std::function<std::string()> body;
};

void PrintTo(const SafetyCase& c, std::ostream* os);

// Runs body in a child bounded to 90 s and fails the test with the child's
// findings or its ending.
void run_case(const std::function<std::string()>& body);

}  // namespace llama_e2e
