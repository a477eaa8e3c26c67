// Collects the runtime's log lines (and the test plugins' event lines) through
// the public log hook.
#pragma once

#include <string>
#include <vector>

#include "kavio/kavio.h"

namespace plugin_host {

struct LogLine {
    kavio_LogLevel level;
    // The line without its "[file:line:function] " or "[test_plugin] " head.
    std::string message;
};

// Installs the collecting hook and forgets earlier lines.
void start_log_capture();
// Silences logging; the collected lines stay readable.
void stop_log_capture();

std::vector<LogLine> captured_lines();
// Lines whose message equals the text exactly.
int count_message(const std::string& message);
bool has_message(kavio_LogLevel level, const std::string& message);
// Messages in the order they were logged, for diagnostics.
std::string captured_text();

}  // namespace plugin_host
