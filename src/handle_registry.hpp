// The process-wide registry that turns backend objects into opaque, checked
// handles: a slot number plus a generation, never an address, so stale,
// foreign and made-up handles are told apart without dereferencing them.
//
// It also keeps each backend alive while calls run on it: every call enters
// its handle (HandleCall) and leaves it when it returns. A handle closed while
// calls are inside it is stale for everything from then on, its backend is
// asked to cancel, and the last call to leave deletes the backend and returns
// its plugin lease. A thread may not enter a handle that a call on the same
// thread is already inside (a call from that call's own callback or hook):
// such an entry is refused at once instead of waiting for a lock its own
// thread holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavio/backend.hpp"
#include "kavio/kavio.h"
#include "plugin_lease.hpp"

namespace kavio {

enum class HandleKind : std::uint8_t { Llm = 0, Vlm = 1, Embedding = 2 };

// A NULL backend gives a NULL handle. The handle takes over the lease of the
// plugin that made the backend and keeps it until the backend is deleted.
// May throw std::bad_alloc; the lease is then left with the caller.
kavio_LLM* register_llm_handle(LlmBackend* backend, PluginLease&& lease = PluginLease{});
kavio_VLM* register_vlm_handle(VlmBackend* backend, PluginLease&& lease = PluginLease{});
kavio_Embedding* register_embedding_handle(EmbeddingBackend* backend, PluginLease&& lease = PluginLease{});

// The backend of a live handle of this kind, else nullptr (a closed handle
// is not live). Used only where no call can close it meanwhile.
LlmBackend* find_llm_handle(const kavio_LLM* handle) noexcept;
VlmBackend* find_vlm_handle(const kavio_VLM* handle) noexcept;
EmbeddingBackend* find_embedding_handle(const kavio_Embedding* handle) noexcept;

// How enter_handle went.
enum class HandleEntry {
    entered,    // the call now holds the backend
    stale,      // not a live handle of this kind (destroyed, closed, foreign)
    reentered,  // a call on this thread is already inside the handle
};

class HandleCall;

// Enters a handle of this kind for call (which must not have entered yet).
HandleEntry enter_handle(HandleKind kind, const void* handle, HandleCall& call) noexcept;

// One call inside a handle, from a successful enter_handle to destruction,
// on the thread that entered. Calls on one thread leave in the reverse order
// of entering (they are nested), which the destructor relies on.
class HandleCall {
public:
    HandleCall() noexcept = default;
    // Leaves the handle; the last call to leave a closed handle deletes its
    // backend and then returns its plugin lease.
    ~HandleCall();
    HandleCall(const HandleCall&) = delete;
    HandleCall& operator=(const HandleCall&) = delete;

    // The backend (of the kind entered), valid until destruction.
    void* backend() const noexcept { return backend_; }

private:
    friend HandleEntry enter_handle(HandleKind, const void*, HandleCall&) noexcept;
    void* backend_ = nullptr;  // nullptr: not entered
    std::uint64_t value_ = 0;  // the handle
    HandleCall* outer_ = nullptr;  // the call this thread was inside before
};

// What close_handle did.
enum class HandleClose {
    stale,  // not a live handle of this kind: nothing changed
    now,    // no call was inside: the backend is handed to the caller
    later,  // calls are inside: the last to leave deletes the backend
};

// Closes a live handle of this kind: from now on it is stale for every entry,
// cancel and close. With no call inside, puts the backend into *backend (the
// caller deletes it, then returns the lease put into *lease, when given).
// With calls inside, asks the backend to cancel (under the registry's lock,
// as cancel_handle) and leaves the rest to the last call.
HandleClose close_handle(HandleKind kind, const void* handle, void** backend,
                         PluginLease* lease = nullptr) noexcept;

// close_handle for one kind, for callers that own what they registered: the
// backend when no call was inside, else nullptr.
LlmBackend* remove_llm_handle(kavio_LLM* handle, PluginLease* lease = nullptr);
VlmBackend* remove_vlm_handle(kavio_VLM* handle, PluginLease* lease = nullptr);
EmbeddingBackend* remove_embedding_handle(kavio_Embedding* handle, PluginLease* lease = nullptr);

// Calls cancel() on the backend of a live handle of this kind while holding
// the registry's lock: the backend cannot be deleted during it. It is allowed
// from inside a call on the same handle. backend.cancel() must not block.
// KAVIO_ERROR_INVALID_ARGUMENT when the handle is not live; KAVIO_ERROR_UNKNOWN
// when cancel() throws.
int cancel_handle(HandleKind kind, const void* handle) noexcept;

// Slots that hold a backend, of all kinds: open handles and closed ones whose
// calls have not all left yet.
std::size_t active_handle_count() noexcept;
// Of those, the closed ones still waiting for their calls to leave.
std::size_t closing_handle_count() noexcept;

}  // namespace kavio
