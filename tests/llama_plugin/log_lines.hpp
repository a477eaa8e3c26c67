// The log lines that reach the host's hook while a test runs.
#pragma once

#include <string>
#include <vector>

#include "kavio/kavio.h"

namespace llama_e2e {

struct LogLine {
    kavio_LogLevel level;
    // The message without its "[file:line:function] " head.
    std::string message;
};

// Installs the collecting hook (through kavio_set_log) and forgets earlier lines.
void start_log_capture();
// Forgets the lines collected so far; the hook stays.
void clear_log();

std::vector<LogLine> log_lines();
bool has_line(const std::string& message);
bool has_line(kavio_LogLevel level, const std::string& message);
// Lines whose message starts with the prefix.
std::vector<LogLine> lines_starting_with(const std::string& prefix);
// Every message, one per line, for failure output.
std::string log_text();

}  // namespace llama_e2e
