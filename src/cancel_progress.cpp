// The cancel entry points and the progress hook: cancels reach the backend
// through the handle registry's lock (never the backend's own lock), so they
// work while another thread is inside a call on the handle, and from inside
// a call on the same handle (its callbacks and hooks).
#include <mutex>
#include <string>

#include "bridge_support.hpp"
#include "progress_hook.hpp"

namespace kavio {
namespace {

struct ProgressHook {
    std::mutex mutex;
    kavio_ProgressFn hook = nullptr;
    void* user_data = nullptr;
};

ProgressHook& progress_hook() {
    static ProgressHook state;
    return state;
}

// Runs a registry cancel with the entry points' status and last-error rules.
int cancel_entry(const char* name, const void* handle, HandleKind kind) {
    return bridge::shielded(name, KAVIO_ERROR_UNKNOWN, [&]() -> int {
        if (handle == nullptr) {
            set_last_error(std::string(name) + ": handle is NULL");
            return KAVIO_ERROR_NOT_INITIALIZED;
        }
        const int status = cancel_handle(kind, handle);
        if (status == KAVIO_ERROR_INVALID_ARGUMENT) {
            set_last_error(std::string(name) +
                           ": handle is stale, destroyed, or of the wrong model kind");
        } else if (status == KAVIO_ERROR_NOT_SUPPORTED) {
            set_last_error(std::string(name) + ": the plugin of this handle cannot cancel");
        }
        return status;
    });
}

}  // namespace

kavio_ProgressFn current_progress_hook(void** user_data) noexcept {
    ProgressHook& state = progress_hook();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (user_data != nullptr) *user_data = state.user_data;
    return state.hook;
}

}  // namespace kavio

extern "C" {

KAVIO_API int32_t kavio_llm_cancel(kavio_LLM* handle) {
    return kavio::cancel_entry("llm.cancel", handle, kavio::HandleKind::Llm);
}

KAVIO_API int32_t kavio_vlm_cancel(kavio_VLM* handle) {
    return kavio::cancel_entry("vlm.cancel", handle, kavio::HandleKind::Vlm);
}

KAVIO_API int32_t kavio_embedding_cancel(kavio_Embedding* handle) {
    return kavio::cancel_entry("embedding.cancel", handle, kavio::HandleKind::Embedding);
}

KAVIO_API int32_t kavio_set_progress(kavio_ProgressFn hook, void* user_data) {
    kavio::ProgressHook& state = kavio::progress_hook();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.hook = hook;
    state.user_data = hook != nullptr ? user_data : nullptr;
    return KAVIO_OK;
}

}  // extern "C"
