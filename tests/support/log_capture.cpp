/*
 * Keeps the lines passed to the log hook in one process-wide list and answers questions about
 * them. Loggers append under the list's mutex, and the query functions search a copy taken under
 * that same mutex, so they never hold up a logging thread while comparing text. Starting clears
 * the list before it installs the hook, so a line logged right after installation is kept.
 */
#include "support/log_capture.hpp"

#include <mutex>

namespace kavio_test {
namespace {

struct Capture {
    std::mutex mutex;
    std::vector<LogLine> lines;
};

// Never destroyed: plugins and llama.cpp may still log while the process exits.
Capture& capture() {
    static Capture* instance = new Capture;
    return *instance;
}

// Cuts after the first "] ": "[a.cpp:3:f] ready" becomes "ready". Null becomes an empty text, and
// a line that opens with '[' but has no "] " stays whole.
std::string without_head(const char* line) {
    std::string text = line != nullptr ? line : "";
    if (!text.empty() && text[0] == '[') {
        const std::size_t end = text.find("] ");
        if (end != std::string::npos) return text.substr(end + 2);
    }
    return text;
}

void collect(kavio_LogLevel level, const char* line) {
    Capture& c = capture();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.lines.push_back(LogLine{level, without_head(line)});
}

}  // namespace

void start_log_capture() {
    clear_log();
    kavio_set_log(&collect);
}

void stop_log_capture() { kavio_log = nullptr; }

void clear_log() {
    Capture& c = capture();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.lines.clear();
}

std::vector<LogLine> captured_lines() {
    Capture& c = capture();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.lines;
}

int count_message(const std::string& message) {
    int count = 0;
    for (const LogLine& line : captured_lines()) count += line.message == message ? 1 : 0;
    return count;
}

bool has_message(const std::string& message) { return count_message(message) > 0; }

bool has_message(kavio_LogLevel level, const std::string& message) {
    for (const LogLine& line : captured_lines()) {
        if (line.level == level && line.message == message) return true;
    }
    return false;
}

std::vector<LogLine> lines_starting_with(const std::string& prefix) {
    std::vector<LogLine> found;
    for (const LogLine& line : captured_lines()) {
        // compare() stops at the message's end, so a message shorter than the prefix is simply
        // unequal.
        if (line.message.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    }
    return found;
}

std::string captured_text() {
    std::string text;
    for (const LogLine& line : captured_lines()) {
        text += std::to_string(static_cast<int>(line.level)) + " " + line.message + "\n";
    }
    return text;
}

}  // namespace kavio_test
