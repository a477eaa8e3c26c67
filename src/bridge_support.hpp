// The call frames every C entry point runs in: `shielded` turns exceptions
// into status codes and last-error texts, and open_backend / with_backend /
// close_backend create, use and destroy handles of any model kind.
#pragma once

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "error_capture.hpp"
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

// Puts "<name>: <first error message of the call>" into the last error after
// a failure that set none itself; never throws.
inline void explain_failure(const char* name, const ErrorCapture& capture) noexcept {
    if (last_error_cstr()[0] != '\0' || capture.first().empty()) return;
    try {
        set_last_error(std::string(name) + ": " + capture.first());
    } catch (...) {
    }
}

// Runs body and returns its status; never throws. Clears the thread's last
// error first and maps escaping exceptions to codes and texts. A failure
// that set no last error gets the first error line logged on this thread
// during the call (a backend's own explanation); a success leaves it empty.
template <typename Body>
int shielded(const char* name, int fallback, Body&& body) noexcept {
    clear_last_error();
    const ErrorCapture capture;
    const int status = run_guarded(name, fallback, body);
    if (status != KAVIO_OK) explain_failure(name, capture);
    return status;
}

// Binds each backend interface to its handle type and registry functions.
template <typename Backend>
struct HandleTraits;

template <>
struct HandleTraits<LlmBackend> {
    using CHandle = kavio_LLM;
    static LlmBackend* make(BackendPackage& package) { return package.create_llm(); }
    static CHandle* add(LlmBackend* b, PluginLease&& l) { return register_llm_handle(b, std::move(l)); }
    static LlmBackend* find(const CHandle* h) noexcept { return find_llm_handle(h); }
    static LlmBackend* remove(CHandle* h, PluginLease* l) { return remove_llm_handle(h, l); }
};

template <>
struct HandleTraits<VlmBackend> {
    using CHandle = kavio_VLM;
    static VlmBackend* make(BackendPackage& package) { return package.create_vlm(); }
    static CHandle* add(VlmBackend* b, PluginLease&& l) { return register_vlm_handle(b, std::move(l)); }
    static VlmBackend* find(const CHandle* h) noexcept { return find_vlm_handle(h); }
    static VlmBackend* remove(CHandle* h, PluginLease* l) { return remove_vlm_handle(h, l); }
};

template <>
struct HandleTraits<EmbeddingBackend> {
    using CHandle = kavio_Embedding;
    static EmbeddingBackend* make(BackendPackage& package) { return package.create_embedding(); }
    static CHandle* add(EmbeddingBackend* b, PluginLease&& l) {
        return register_embedding_handle(b, std::move(l));
    }
    static EmbeddingBackend* find(const CHandle* h) noexcept { return find_embedding_handle(h); }
    static EmbeddingBackend* remove(CHandle* h, PluginLease* l) {
        return remove_embedding_handle(h, l);
    }
};

// Creates a backend on the create record's plugin and issues its handle,
// telling the backend where the progress hook is (with no handle during its
// create, with the handle after). A lease of the plugin is held from before the backend exists until the
// handle is destroyed (or the create fails), so the plugin can be neither
// replaced nor unloaded while its code may run.
template <typename Backend, typename CreateInput>
int open_backend(const char* name, const CreateInput* input,
                 typename HandleTraits<Backend>::CHandle** out_handle) {
    using Traits = HandleTraits<Backend>;
    return shielded(name, KAVIO_ERROR_MODEL_LOAD, [&]() -> int {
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

// Runs op(backend) on the backend of a live handle.
template <typename Backend, typename Op>
int with_backend(const char* name, const typename HandleTraits<Backend>::CHandle* handle,
                 int fallback, Op&& op) {
    return shielded(name, fallback, [&]() -> int {
        if (handle == nullptr) {
            set_last_error(std::string(name) + ": handle is NULL");
            return KAVIO_ERROR_NOT_INITIALIZED;
        }
        Backend* backend = HandleTraits<Backend>::find(handle);
        if (backend == nullptr) {
            set_last_error(std::string(name) +
                           ": handle is stale, destroyed, or of the wrong model kind");
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        return op(*backend);
    });
}

// Invalidates a handle, deletes its backend, then returns its plugin lease.
template <typename Backend>
int close_backend(const char* name, typename HandleTraits<Backend>::CHandle* handle) {
    return shielded(name, KAVIO_ERROR_UNKNOWN, [&]() -> int {
        if (handle == nullptr) {
            set_last_error(std::string(name) + ": handle is NULL");
            return KAVIO_ERROR_NOT_INITIALIZED;
        }
        PluginLease lease;  // declared first: returned after the backend is gone
        Backend* backend = HandleTraits<Backend>::remove(handle, &lease);
        if (backend == nullptr) {
            set_last_error(std::string(name) +
                           ": handle is stale, already destroyed, or of the wrong model kind");
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        delete backend;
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
