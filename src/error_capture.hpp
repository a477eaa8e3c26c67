// The explanation of a failed call: while a call frame runs, the first
// error-level log line logged on its thread (by the runtime, by a plugin that
// offers it through kavio_note_error_line, or by llama.cpp through that
// plugin) is kept, so
// the frame can put it into the last error text. It is kept even when the
// log is silenced.
#pragma once

#include <cstddef>
#include <string>

namespace kavio {

// Longest message kept, in bytes: enough for two paths of PATH_MAX bytes and
// their sentence. Longer messages are cut at a UTF-8 character boundary.
inline constexpr std::size_t kCapturedErrorBytes = 8192;

// Open on the thread that made it, from construction to destruction. A
// capture made while another is open hides the outer one until it closes.
class ErrorCapture {
public:
    ErrorCapture() noexcept;
    ~ErrorCapture();
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;

    // The first error message offered since opening ("" when none).
    const std::string& first() const noexcept { return first_; }

    // Keeps message if it is the first one offered; never throws (a message
    // that cannot be stored is dropped).
    void offer(const char* message) noexcept;

    // The capture open on the calling thread, or nullptr.
    static ErrorCapture* current() noexcept;

private:
    ErrorCapture* outer_;
    bool offered_ = false;
    std::string first_;
};

}  // namespace kavio
