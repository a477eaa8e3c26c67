// The process-wide registry that turns backend objects into opaque, checked
// handles: a slot number plus a generation, never an address, so stale,
// foreign and made-up handles are told apart without dereferencing them.
#pragma once

#include <cstddef>

#include "kavio/backend.hpp"
#include "kavio/kavio.h"
#include "plugin_lease.hpp"

namespace kavio {

// A NULL backend gives a NULL handle. The handle takes over the lease of the
// plugin that made the backend and keeps it until it is removed. May throw
// std::bad_alloc; the lease is then left with the caller.
kavio_LLM* register_llm_handle(LlmBackend* backend, PluginLease&& lease = PluginLease{});
kavio_VLM* register_vlm_handle(VlmBackend* backend, PluginLease&& lease = PluginLease{});
kavio_Embedding* register_embedding_handle(EmbeddingBackend* backend, PluginLease&& lease = PluginLease{});

// The backend of a live handle of this kind, else nullptr.
LlmBackend* find_llm_handle(const kavio_LLM* handle) noexcept;
VlmBackend* find_vlm_handle(const kavio_VLM* handle) noexcept;
EmbeddingBackend* find_embedding_handle(const kavio_Embedding* handle) noexcept;

// Invalidates a live handle of this kind and hands its backend back to the
// caller, who deletes it before returning the plugin lease put into *lease
// (when lease is given); nullptr when the handle is not live.
LlmBackend* remove_llm_handle(kavio_LLM* handle, PluginLease* lease = nullptr);
VlmBackend* remove_vlm_handle(kavio_VLM* handle, PluginLease* lease = nullptr);
EmbeddingBackend* remove_embedding_handle(kavio_Embedding* handle, PluginLease* lease = nullptr);

// Calls cancel() on the backend of a live handle of this kind while holding
// the registry's lock: a destroy removes the handle under that lock before it
// deletes the backend, so the backend cannot be freed during the call.
// backend.cancel() must not block. KAVIO_ERROR_INVALID_ARGUMENT when the
// handle is not live; KAVIO_ERROR_UNKNOWN when cancel() throws.
int cancel_llm_handle(const kavio_LLM* handle) noexcept;
int cancel_vlm_handle(const kavio_VLM* handle) noexcept;
int cancel_embedding_handle(const kavio_Embedding* handle) noexcept;

// Occupied slots of all kinds.
std::size_t active_handle_count() noexcept;

}  // namespace kavio
