// Running a piece of work on a thread of its own with a stack of a known,
// large size, for code whose recursion depth follows its input (llama.cpp's
// Jinja engine) and must not depend on how small the caller's stack is.
#pragma once

#include <cstddef>
#include <functional>

namespace kavio::llama_plugin {

// Stack of the thread run_on_large_stack starts: 64 MiB of address space,
// of which only the pages the work touches are ever committed.
inline constexpr std::size_t kLargeStackBytes = 64u * 1024 * 1024;

// Runs work on a new thread with a stack of kLargeStackBytes and waits for
// it. work must not throw (it runs where nothing can catch). False, with work
// not run, when the thread cannot be started.
bool run_on_large_stack(const std::function<void()>& work) noexcept;

// Bytes of the large stack in use at the caller's frame; 0 on any other
// thread than one run_on_large_stack started.
std::size_t large_stack_used() noexcept;

}  // namespace kavio::llama_plugin
