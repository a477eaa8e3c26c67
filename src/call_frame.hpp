// The frame one C entry point runs in on the calling thread (opened by
// bridge::shielded before the entry point checks anything). It owns the
// call's last-error text, holds back the log lines made during the call
// (log_hold.hpp), and keeps the first error line offered during the call
// (error_capture.hpp) as the explanation of a failure.
//
// Calls made from inside the call (from a token callback, a progress hook or
// a log hook) open frames of their own: their texts become the thread's last
// error while the callback runs, but never the outer call's, which, when it
// ends, leaves exactly its own outcome: "" after a success, its own text
// after a failure.
#pragma once

#include <string>

#include "error_capture.hpp"

namespace kavio {

class CallFrame {
public:
    // Opens the frame on the calling thread and empties its last error.
    // name is the dotted frame name ("llm.generate") and must outlive it.
    explicit CallFrame(const char* name) noexcept;
    // Closes the frame: delivers the held log lines when it is the thread's
    // outermost frame (the caller must hold no lock by now), then sets the
    // thread's last error to the text end() chose.
    ~CallFrame();
    CallFrame(const CallFrame&) = delete;
    CallFrame& operator=(const CallFrame&) = delete;

    // Records how the call ends and returns status. The last error becomes ""
    // for KAVIO_OK; for a failure, the call's own text (set_last_error), else
    // "<name>: " and the first error line offered during the call (without
    // the head when the line starts with it already), else
    // "<name>: " and the status's message.
    int end(int status) noexcept;

    // The call's own failure text; replaces an earlier one.
    void set_text(std::string text) noexcept;

    const char* name() const noexcept { return name_; }

    // The innermost frame open on the calling thread, or nullptr.
    static CallFrame* current() noexcept;

private:
    const char* name_;
    CallFrame* outer_;
    std::string own_;     // set_text
    std::string result_;  // the last error after the frame
    ErrorCapture capture_;
};

}  // namespace kavio
