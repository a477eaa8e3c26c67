// Collects the log lines that reach the host's hook while a test runs
// (runtime lines, plugin lines and llama.cpp's lines alike).
#pragma once

#include <string>
#include <vector>

#include "kavio/kavio.h"

namespace kavio_test {

struct LogLine {
    kavio_LogLevel level;
    // The line without its "[file:line:function] " (or "[test_plugin] ") head.
    std::string message;
};

// Installs the collecting hook (through kavio_set_log) and forgets earlier lines.
void start_log_capture();
// Silences logging; the collected lines stay readable.
void stop_log_capture();
// Forgets the lines collected so far; the hook stays.
void clear_log();

std::vector<LogLine> captured_lines();
// Number of lines whose message equals the text exactly.
int count_message(const std::string& message);
bool has_message(const std::string& message);
bool has_message(kavio_LogLevel level, const std::string& message);
// Lines whose message starts with the prefix.
std::vector<LogLine> lines_starting_with(const std::string& prefix);
// Every message, one per line, for failure output.
std::string captured_text();

}  // namespace kavio_test
