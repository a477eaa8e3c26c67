// Log lines held back while a call runs: a line made on a thread while a call
// frame is open on it waits until the thread's outermost frame closes, and is
// handed to the host's hook then, on the same thread, in the order the lines
// were made, after every lock of the runtime and of the plugins is released.
// So a hook may take locks of its own and call into the library. Lines made
// on a thread with no frame open (llama.cpp's worker threads, a thread a
// plugin started) go to the hook at once.
//
// Either way the calls a hook makes for a line are no longer inside that
// line's call: their lines join the queue and are delivered after the hook
// returns, so a hook that makes a call for every line it gets runs into the
// limits below instead of recursing without end.
#pragma once

#include <cstddef>

#include "kavio/kavio.h"

namespace kavio {

// Most lines and bytes one thread holds from the opening of its outermost
// frame (or from a line made outside any frame) to the end of their delivery
// (the lines of calls a hook makes during the delivery count too). Past either, lines are dropped and counted, and
// one line saying how many follows the held ones.
inline constexpr std::size_t kMaxHeldLogLines = 8192;
inline constexpr std::size_t kMaxHeldLogBytes = std::size_t{2} << 20;

// Opens one hold on the calling thread (a call frame opens).
void hold_log_lines() noexcept;

// Closes the hold opened last on the calling thread; when it was the
// outermost, hands the held lines to the hook (kavio_log as it is then) and
// returns when they are all delivered, including the lines made by calls the
// hook makes meanwhile. Must be called with no lock held that a hook could
// wait for.
void release_log_lines() noexcept;

// Hands one line (copied) to the hook: held when a frame is open on the
// calling thread or its held lines are being delivered, else delivered at
// once through the same path, so that the lines of calls a hook makes for a
// line wait for it to return, within the same limits.
void pass_log_line(kavio_LogLevel level, const char* line) noexcept;

}  // namespace kavio
