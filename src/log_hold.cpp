#include "log_hold.hpp"

#include <cstring>
#include <deque>
#include <string>

#include "kavio/logging.hpp"

namespace kavio {
namespace {

struct HeldLine {
    kavio_LogLevel level;
    std::string text;
};

// The calling thread's holds and held lines. The limits count every line
// accepted from the opening of the outermost hold to the end of its delivery
// (also the lines of calls a hook makes meanwhile), so a hook that makes a
// call for each line it gets cannot keep the delivery going for ever.
struct ThreadHold {
    int depth = 0;            // frames open
    bool delivering = false;  // the outermost frame is handing lines out
    std::deque<HeldLine> lines;
    std::size_t accepted = 0;
    std::size_t accepted_bytes = 0;
    std::size_t dropped = 0;
    kavio_LogLevel dropped_level = KAVIO_LOG_TRACE;  // the highest level dropped
};

thread_local ThreadHold t_hold;

void hand_out(kavio_LogLevel level, const char* text) noexcept {
    const kavio_LogFn hook = kavio_log;
    if (hook != nullptr) hook(level, text);
}

void hand_out_held(ThreadHold& hold) noexcept {
    while (!hold.lines.empty()) {
        // Moved out first: the hook may make calls whose lines join the queue.
        const HeldLine line = std::move(hold.lines.front());
        hold.lines.pop_front();
        hand_out(line.level, line.text.c_str());
    }
}

// Tells the hook how many lines were dropped, at the highest level among
// them (which passed the threshold when it was made).
void report_dropped(const ThreadHold& hold) noexcept {
    try {
        const std::string text = fmt::format(
            "[{}:{}:{}] {} log line(s) made during a call were dropped: more than {} lines or {} "
            "bytes waited for the call to end",
            logging::shown_path(__FILE__), __LINE__, __func__, hold.dropped, kMaxHeldLogLines,
            kMaxHeldLogBytes);
        hand_out(hold.dropped_level, text.c_str());
    } catch (...) {
    }
}

void deliver(ThreadHold& hold) noexcept {
    hold.delivering = true;
    hand_out_held(hold);
    if (hold.dropped != 0) {
        report_dropped(hold);
        hand_out_held(hold);
    }
    hold.accepted = 0;
    hold.accepted_bytes = 0;
    hold.dropped = 0;
    hold.dropped_level = KAVIO_LOG_TRACE;
    hold.delivering = false;
}

}  // namespace

void hold_log_lines() noexcept { ++t_hold.depth; }

void release_log_lines() noexcept {
    ThreadHold& hold = t_hold;
    if (--hold.depth == 0 && !hold.delivering) deliver(hold);
}

void pass_log_line(kavio_LogLevel level, const char* line) noexcept {
    ThreadHold& hold = t_hold;
    const std::size_t size = std::strlen(line);
    bool kept = false;
    if (hold.accepted < kMaxHeldLogLines && hold.accepted_bytes + size <= kMaxHeldLogBytes) {
        try {
            hold.lines.push_back(HeldLine{level, std::string(line, size)});
            ++hold.accepted;
            hold.accepted_bytes += size;
            kept = true;
        } catch (...) {
        }
    }
    if (!kept) {
        ++hold.dropped;
        if (level > hold.dropped_level) hold.dropped_level = level;
    }
    if (hold.depth == 0 && !hold.delivering) deliver(hold);
}

}  // namespace kavio
