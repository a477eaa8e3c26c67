#include "call_frame.hpp"

#include <utility>

#include "errors.hpp"
#include "kavio/kavio.h"
#include "log_hold.hpp"

namespace kavio {
namespace {

thread_local std::string t_last_error;
thread_local CallFrame* t_frame = nullptr;

}  // namespace

CallFrame::CallFrame(const char* name) noexcept : name_(name), outer_(t_frame) {
    t_frame = this;
    t_last_error.clear();
    hold_log_lines();
}

CallFrame::~CallFrame() {
    t_frame = outer_;
    // The hook may make calls here; they set the thread's last error, so the
    // call's own outcome is put in place after them.
    release_log_lines();
    t_last_error.swap(result_);
}

int CallFrame::end(int status) noexcept {
    if (status == KAVIO_OK) {
        result_.clear();
        return status;
    }
    try {
        if (!own_.empty()) {
            result_ = std::move(own_);
        } else if (!capture_.first().empty()) {
            // A line that already names the call ("llm.tokenize: ...") stays as it is.
            const std::string head = std::string(name_) + ": ";
            const std::string& first = capture_.first();
            result_ = first.compare(0, head.size(), head) == 0 ? first : head + first;
        } else {
            result_ = std::string(name_) + ": " + kavio_get_error_message(status);
        }
    } catch (...) {
        result_.clear();
    }
    return status;
}

void CallFrame::set_text(std::string text) noexcept { own_ = std::move(text); }

CallFrame* CallFrame::current() noexcept { return t_frame; }

void set_last_error(std::string message) {
    if (CallFrame* frame = CallFrame::current()) {
        frame->set_text(std::move(message));
    } else {
        t_last_error = std::move(message);
    }
}

void clear_last_error() noexcept {
    if (CallFrame* frame = CallFrame::current()) {
        frame->set_text(std::string());
    } else {
        t_last_error.clear();
    }
}

const char* last_error_cstr() noexcept { return t_last_error.c_str(); }

}  // namespace kavio
