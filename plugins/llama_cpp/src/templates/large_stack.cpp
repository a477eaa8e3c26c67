/*
 * Each call starts one pthread, which notes the address of its first frame in a thread-local
 * before calling work, so that code deeper in the same thread can measure its depth from it.
 */
#include "templates/large_stack.hpp"

#include <pthread.h>

#include <cstdint>

namespace kavio::llama_plugin {
namespace {

thread_local const char* t_stack_top = nullptr;  // a frame at the thread's start

void* run_work(void* argument) {
    const char top = 0;
    // Must precede the call: work would otherwise read a depth of 0. This frame outlives work, so
    // the address stays valid throughout.
    t_stack_top = &top;
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
}

}  // namespace

bool run_on_large_stack(const std::function<void()>& work) noexcept {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_t thread;
    // If the size is refused, && skips pthread_create, so work never runs on a default-sized
    // stack.
    const bool started = pthread_attr_setstacksize(&attributes, kLargeStackBytes) == 0 &&
                         pthread_create(&thread, &attributes, &run_work,
                                        const_cast<std::function<void()>*>(&work)) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) return false;
    // The thread holds only a pointer to the caller's function object; returning before it ends
    // would leave that dangling.
    pthread_join(thread, nullptr);
    return true;
}

std::size_t large_stack_used() noexcept {
    if (t_stack_top == nullptr) return 0;
    const char here = 0;
    // The stack grows down; the difference of the two frames' addresses.
    return static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(t_stack_top) -
                                    reinterpret_cast<std::uintptr_t>(&here));
}

}  // namespace kavio::llama_plugin
