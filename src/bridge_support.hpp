// The call frames every C entry point runs in: `shielded` turns exceptions
// into status codes and last-error texts, and open_backend / with_backend /
// close_backend create, use and destroy handles of any model kind.
#pragma once

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "call_frame.hpp"
#include "errors.hpp"
#include "handle_registry.hpp"
#include "kavio/backend.hpp"
#include "kavio/logging.hpp"
#include "plugin_directory.hpp"
#include "progress_hook.hpp"
#include "stream_joiner.hpp"

namespace kavio::bridge {

// Runs body and maps escaping exceptions to codes and last-error texts;
// never throws.
template <typename Body>
int run_guarded(const char* name, int fallback, Body& body) noexcept {
    try {
        return body();
    } catch (const PluginNotFoundException&) {
        try {
            KAVIO_ERROR("{}: plugin not found", name);
            set_last_error(std::string(name) + ": no plugin with this id is registered");
        } catch (...) {
        }
        return KAVIO_ERROR_INVALID_PLUGIN;
    } catch (const PluginLoadException&) {
        try {
            KAVIO_ERROR("{}: plugin failed to load", name);
            set_last_error(std::string(name) + ": the plugin exists but failed to load (see log)");
        } catch (...) {
        }
        return KAVIO_ERROR_PLUGIN_LOAD;
    } catch (const std::bad_alloc&) {
        try {
            KAVIO_ERROR("{}: out of memory", name);
            set_last_error(std::string(name) + ": out of memory");
        } catch (...) {
        }
        return KAVIO_ERROR_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        try {
            KAVIO_ERROR("{}: {}", name, e.what());
            set_last_error(std::string(name) + ": " + e.what());
        } catch (...) {
        }
        return fallback;
    } catch (...) {
        try {
            KAVIO_ERROR("{}: non-standard exception", name);
            set_last_error(std::string(name) + ": non-standard exception");
        } catch (...) {
        }
        return fallback;
    }
}

// Runs body in the call frame of one entry point and returns its status;
// never throws. The frame empties the thread's last error first, maps
// escaping exceptions to codes and texts, holds the log lines made meanwhile
// back until the outermost frame on the thread closes (after body has
// released its locks), and leaves the call's own outcome as the last error
// (call_frame.hpp).
template <typename Body>
int shielded(const char* name, int fallback, Body&& body) noexcept {
    CallFrame frame(name);
    return frame.end(run_guarded(name, fallback, body));
}

// The argument checks of an entry point that has none.
inline int no_checks() noexcept { return KAVIO_OK; }

// Binds each backend interface to its handle type and registry functions.
template <typename Backend>
struct HandleTraits;

template <>
struct HandleTraits<LlmBackend> {
    using CHandle = kavio_LLM;
    static constexpr HandleKind kind = HandleKind::Llm;
    static LlmBackend* make(BackendPackage& package) { return package.create_llm(); }
    static CHandle* add(LlmBackend* b, PluginLease&& l) { return register_llm_handle(b, std::move(l)); }
};

template <>
struct HandleTraits<VlmBackend> {
    using CHandle = kavio_VLM;
    static constexpr HandleKind kind = HandleKind::Vlm;
    static VlmBackend* make(BackendPackage& package) { return package.create_vlm(); }
    static CHandle* add(VlmBackend* b, PluginLease&& l) { return register_vlm_handle(b, std::move(l)); }
};

template <>
struct HandleTraits<EmbeddingBackend> {
    using CHandle = kavio_Embedding;
    static constexpr HandleKind kind = HandleKind::Embedding;
    static EmbeddingBackend* make(BackendPackage& package) { return package.create_embedding(); }
    static CHandle* add(EmbeddingBackend* b, PluginLease&& l) {
        return register_embedding_handle(b, std::move(l));
    }
};

// Creates a backend on the create record's plugin and issues its handle,
// telling the backend where the progress hook is (with no handle during its
// create, with the handle after). checks() runs first in the frame and stops
// the call with any status but KAVIO_OK; it must preset *out_handle when
// out_handle is given, and refuse a NULL input. A lease of the plugin is
// held from before the backend exists until the backend is deleted (or the
// create fails), so the plugin can be neither replaced nor unloaded while its
// code may run.
template <typename Backend, typename CreateInput, typename Checks>
int open_backend(const char* name, const CreateInput* input,
                 typename HandleTraits<Backend>::CHandle** out_handle, Checks&& checks) {
    using Traits = HandleTraits<Backend>;
    return shielded(name, KAVIO_ERROR_MODEL_LOAD, [&]() -> int {
        if (const int status = checks(); status != KAVIO_OK) return status;
        PluginDirectory& directory = PluginDirectory::instance();
        const std::string id = input->plugin_id;
        PluginLease lease;  // declared first: returned after the backend is gone
        std::unique_ptr<Backend> backend(directory.lease_package(
            id, lease, [](BackendPackage& package) { return Traits::make(package); }));
        if (!backend) {
            set_last_error(std::string(name) + ": plugin '" + id +
                           "' does not implement this model kind");
            return KAVIO_ERROR_NOT_SUPPORTED;
        }
        backend->set_progress(&current_progress_hook, nullptr);  // a load reports no handle
        const int status = backend->create(input);
        if (status != KAVIO_OK) return status;
        Backend* created = backend.get();
        typename Traits::CHandle* handle = Traits::add(created, std::move(lease));
        backend.release();
        // Not published yet: no other call runs on the handle.
        created->set_progress(&current_progress_hook, handle);
        *out_handle = handle;
        return KAVIO_OK;
    });
}

// Runs op(backend) on the backend of a live handle, which stays alive until
// op returns even when the handle is destroyed meanwhile. checks() runs first
// in the frame (argument checks and presets) and stops the
// call with any status but KAVIO_OK. A call on a handle that a call on the
// same thread is already inside (from its token callback, progress hook or
// log hook) is refused with KAVIO_ERROR_BUSY: it would wait for the
// backend's lock, which its own thread holds.
template <typename Backend, typename Checks, typename Op>
int with_backend(const char* name, const typename HandleTraits<Backend>::CHandle* handle,
                 int fallback, Checks&& checks, Op&& op) {
    return shielded(name, fallback, [&]() -> int {
        if (const int status = checks(); status != KAVIO_OK) return status;
        if (handle == nullptr) {
            set_last_error(std::string(name) + ": handle is NULL");
            return KAVIO_ERROR_NOT_INITIALIZED;
        }
        HandleCall call;
        switch (enter_handle(HandleTraits<Backend>::kind, handle, call)) {
            case HandleEntry::stale:
                set_last_error(std::string(name) +
                               ": handle is stale, destroyed, or of the wrong model kind");
                return KAVIO_ERROR_INVALID_ARGUMENT;
            case HandleEntry::reentered:
                KAVIO_ERROR("{}: refused: a call on this handle is already running on this thread "
                            "(from its callback or hook, only cancel and destroy may be called on "
                            "the same handle)",
                            name);
                return KAVIO_ERROR_BUSY;
            case HandleEntry::entered:
                break;
        }
        return op(*static_cast<Backend*>(call.backend()));
    });
}

template <typename Backend, typename Op>
int with_backend(const char* name, const typename HandleTraits<Backend>::CHandle* handle,
                 int fallback, Op&& op) {
    return with_backend<Backend>(name, handle, fallback, no_checks, std::forward<Op>(op));
}

// Invalidates a handle. With no call inside it, deletes its backend, then
// returns its plugin lease. With calls inside (on other threads, or the call
// whose callback or hook destroys its own handle), asks the backend to cancel
// and returns at once; the last of those calls to return deletes the backend.
// Either way the handle is stale from here on.
template <typename Backend>
int close_backend(const char* name, typename HandleTraits<Backend>::CHandle* handle) {
    return shielded(name, KAVIO_ERROR_UNKNOWN, [&]() -> int {
        if (handle == nullptr) {
            set_last_error(std::string(name) + ": handle is NULL");
            return KAVIO_ERROR_NOT_INITIALIZED;
        }
        PluginLease lease;  // declared first: returned after the backend is gone
        void* backend = nullptr;
        switch (close_handle(HandleTraits<Backend>::kind, handle, &backend, &lease)) {
            case HandleClose::stale:
                set_last_error(std::string(name) +
                               ": handle is stale, already destroyed, or of the wrong model kind");
                return KAVIO_ERROR_INVALID_ARGUMENT;
            case HandleClose::later:
                KAVIO_DEBUG("{}: a call is still running on the handle: it was asked to stop, and "
                            "the model is unloaded when it returns",
                            name);
                return KAVIO_OK;
            case HandleClose::now:
                break;
        }
        delete static_cast<Backend*>(backend);
        return KAVIO_OK;
    });
}

// Derives the rate fields of a generation result from its counters.
template <typename Output>
void derive_rates(Output* output) noexcept {
    output->prompt_tokens_per_second =
        output->prompt_time_us > 0 ? static_cast<double>(output->prompt_tokens) * 1000000.0 /
                                         static_cast<double>(output->prompt_time_us)
                                   : 0.0;
    output->decode_tokens_per_second =
        output->decode_time_us > 0 ? static_cast<double>(output->generated_tokens) * 1000000.0 /
                                         static_cast<double>(output->decode_time_us)
                                   : 0.0;
    output->mean_step_us = output->decode_steps > 0 ? static_cast<double>(output->decode_time_us) /
                                                          static_cast<double>(output->decode_steps)
                                                    : 0.0;
}

// One generate call with the host's callback behind a StreamJoiner.
template <typename Backend, typename Input, typename Output>
int run_generation(Backend& backend, const Input* input, Output* output) {
    int status;
    if (input->on_token == nullptr) {
        status = backend.generate(input, output);
    } else {
        StreamJoiner joiner(input->on_token, input->user_data);
        Input relay = *input;
        relay.on_token = StreamJoiner::trampoline();
        relay.user_data = &joiner;
        status = backend.generate(&relay, output);
        if (status == KAVIO_OK) joiner.finish();
    }
    derive_rates(output);
    return status;
}

}  // namespace kavio::bridge
