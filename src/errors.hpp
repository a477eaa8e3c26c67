// The per-thread last error and the exceptions the plugin host throws.
#pragma once

#include <exception>
#include <string>

namespace kavio {

// A plugin id that is neither registered nor known as a failed plugin.
class PluginNotFoundException : public std::exception {
public:
    const char* what() const noexcept override { return "plugin not registered"; }
};

// A plugin id whose file was found but failed to load.
class PluginLoadException : public std::exception {
public:
    const char* what() const noexcept override { return "plugin failed to load"; }
};

// Sets the failure text of the call running on the calling thread (it becomes
// the last error when the call's frame closes, call_frame.hpp); outside any
// call, replaces the thread's last error at once.
void set_last_error(std::string message);
// Forgets that text (or empties the last error outside any call).
void clear_last_error() noexcept;
// The calling thread's last error ("" when none).
const char* last_error_cstr() noexcept;

}  // namespace kavio
