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

// Replaces the calling thread's last error.
void set_last_error(std::string message);
// Empties the calling thread's last error.
void clear_last_error() noexcept;
// The calling thread's last error ("" when none).
const char* last_error_cstr() noexcept;

}  // namespace kavio
