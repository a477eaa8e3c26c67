/*
 * Maps handles to backends through a table of reusable slots guarded by one mutex. Registering
 * fills a slot and packs its number and generation into the handle; each later operation decodes
 * the handle and compares it with the slot. Calls are counted per slot and also linked per thread,
 * which is how re-entry is noticed. A slot is retired either by a close that finds no calls inside
 * or by the last call leaving a closed one, and retiring changes the generation so old handles
 * stop matching.
 */
#include "handle_registry.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace kavio {
namespace {

struct Slot {
    void* backend = nullptr;  // nullptr: the slot is free
    std::uint32_t generation = 0;
    HandleKind kind = HandleKind::Llm;
    std::uint32_t calls = 0;  // calls inside the handle
    bool closing = false;     // closed while calls were inside; stale
    PluginLease lease;        // of the plugin behind backend
};

// Growing this vector moves its elements, so a Slot pointer or reference may be used only while
// table_mutex is held.
std::vector<Slot> slots;
// Free slot numbers; its capacity always covers every slot, so a slot can be
// freed without allocating.
std::vector<std::uint32_t> free_slots;
std::mutex table_mutex;

// The innermost call the calling thread is inside, linked to the outer ones.
thread_local HandleCall* t_calls = nullptr;

std::uint64_t to_value(const void* handle) noexcept {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
}

// The low half of a handle holds the index plus one. A low half of 0 would wrap to 0xffffffff, so
// live_slot rejects it before calling this.
std::uint32_t slot_number(std::uint64_t value) noexcept {
    return static_cast<std::uint32_t>(value & 0xffffffffu) - 1u;
}

void* register_handle(HandleKind kind, void* backend, PluginLease&& lease) {
    if (backend == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(table_mutex);
    std::uint32_t index;
    if (!free_slots.empty()) {
        index = free_slots.back();
        free_slots.pop_back();
    } else {
        // Both allocations happen before the lease is moved or a slot is filled, so a bad_alloc
        // leaves the lease with the caller. Reserving here is what lets retire, which is noexcept,
        // push without allocating.
        free_slots.reserve(slots.size() + 1);
        index = static_cast<std::uint32_t>(slots.size());
        slots.push_back(Slot{});
    }
    Slot& slot = slots[index];
    slot.backend = backend;
    slot.kind = kind;
    slot.lease = std::move(lease);
    // Covers a new slot as well as a generation that wrapped round to 0. The first handle of slot
    // 0 is 0x0000000100000001; after that slot is retired and reused, the next is
    // 0x0000000200000001.
    if (slot.generation == 0) slot.generation = 1;
    const std::uint64_t value =
        (static_cast<std::uint64_t>(slot.generation) << 32) | static_cast<std::uint64_t>(index + 1u);
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(value));
}

// The open slot a handle names (not closed), or nullptr; table_mutex must be
// held.
Slot* live_slot(HandleKind kind, const void* handle) noexcept {
    const std::uint64_t value = to_value(handle);
    if ((value & 0xffffffffu) == 0) return nullptr;
    const std::size_t index = slot_number(value);
    if (index >= slots.size()) return nullptr;
    Slot& slot = slots[index];
    // A closing slot still has its backend, but must already look stale to new calls, cancels and
    // closes.
    if (slot.backend == nullptr || slot.closing || slot.kind != kind ||
        slot.generation != static_cast<std::uint32_t>(value >> 32)) {
        return nullptr;
    }
    return &slot;
}

// Frees a slot and hands its backend and lease out; table_mutex must be held.
void* retire(Slot& slot, std::uint32_t index, PluginLease* lease) noexcept {
    void* backend = slot.backend;
    slot.backend = nullptr;
    slot.closing = false;
    slot.generation += 1u;
    // With no lease pointer the lease is given up right here, before the caller has deleted the
    // backend. Pass one when the plugin must outlast that deletion.
    if (lease != nullptr) *lease = std::move(slot.lease);
    slot.lease.release();
    free_slots.push_back(index);  // within the capacity reserved at registration
    return backend;
}

// The kind must be the one the backend was registered under, as a void pointer may only be cast
// back to the type it came from.
void delete_backend(HandleKind kind, void* backend) noexcept {
    switch (kind) {
        case HandleKind::Llm: delete static_cast<LlmBackend*>(backend); break;
        case HandleKind::Vlm: delete static_cast<VlmBackend*>(backend); break;
        case HandleKind::Embedding: delete static_cast<EmbeddingBackend*>(backend); break;
    }
}

// Both callers hold table_mutex, which is not recursive, so a backend's cancel() must not call
// back into this registry. Exceptions are caught because they may not leave a noexcept function.
int cancel_backend(HandleKind kind, void* backend) noexcept {
    try {
        switch (kind) {
            case HandleKind::Llm: return static_cast<LlmBackend*>(backend)->cancel();
            case HandleKind::Vlm: return static_cast<VlmBackend*>(backend)->cancel();
            case HandleKind::Embedding: return static_cast<EmbeddingBackend*>(backend)->cancel();
        }
    } catch (...) {
    }
    return KAVIO_ERROR_UNKNOWN;
}

void* find_handle(HandleKind kind, const void* handle) noexcept {
    std::lock_guard<std::mutex> lock(table_mutex);
    Slot* slot = live_slot(kind, handle);
    return slot != nullptr ? slot->backend : nullptr;
}

}  // namespace

kavio_LLM* register_llm_handle(LlmBackend* backend, PluginLease&& lease) {
    return static_cast<kavio_LLM*>(register_handle(HandleKind::Llm, backend, std::move(lease)));
}
kavio_VLM* register_vlm_handle(VlmBackend* backend, PluginLease&& lease) {
    return static_cast<kavio_VLM*>(register_handle(HandleKind::Vlm, backend, std::move(lease)));
}
kavio_Embedding* register_embedding_handle(EmbeddingBackend* backend, PluginLease&& lease) {
    return static_cast<kavio_Embedding*>(register_handle(HandleKind::Embedding, backend, std::move(lease)));
}

LlmBackend* find_llm_handle(const kavio_LLM* handle) noexcept {
    return static_cast<LlmBackend*>(find_handle(HandleKind::Llm, handle));
}
VlmBackend* find_vlm_handle(const kavio_VLM* handle) noexcept {
    return static_cast<VlmBackend*>(find_handle(HandleKind::Vlm, handle));
}
EmbeddingBackend* find_embedding_handle(const kavio_Embedding* handle) noexcept {
    return static_cast<EmbeddingBackend*>(find_handle(HandleKind::Embedding, handle));
}

HandleEntry enter_handle(HandleKind kind, const void* handle, HandleCall& call) noexcept {
    const std::uint64_t value = to_value(handle);
    std::lock_guard<std::mutex> lock(table_mutex);
    Slot* slot = live_slot(kind, handle);
    if (slot == nullptr) return HandleEntry::stale;
    // Walks all the nested calls, not just the innermost, so entering A, then B, then A again on
    // one thread is refused too.
    for (const HandleCall* inside = t_calls; inside != nullptr; inside = inside->outer_) {
        if (inside->value_ == value) return HandleEntry::reentered;
    }
    // Nothing is changed until every check has passed. A refused HandleCall keeps a null backend_,
    // which makes its destructor do nothing.
    ++slot->calls;
    call.backend_ = slot->backend;
    call.value_ = value;
    call.outer_ = t_calls;
    t_calls = &call;
    return HandleEntry::entered;
}

HandleCall::~HandleCall() {
    if (backend_ == nullptr) return;
    t_calls = outer_;
    PluginLease lease;  // declared first: returned after the backend is deleted
    void* retired = nullptr;
    HandleKind kind = HandleKind::Llm;
    {
        // The lock covers only the table update. The backend is deleted after it is released, so a
        // slow destructor does not hold up other handles.
        std::lock_guard<std::mutex> lock(table_mutex);
        // Looked up by number alone, since live_slot would reject a closing slot. The index is
        // still right because the slot cannot be retired while this call is counted in it.
        const std::uint32_t index = slot_number(value_);
        Slot& slot = slots[index];
        // The decrement stands first so that it runs whether or not the slot is closing. With two
        // calls inside a closed handle, the first to leave brings the count to 1 and the second
        // retires the slot.
        if (--slot.calls == 0 && slot.closing) {
            kind = slot.kind;
            retired = retire(slot, index, &lease);
        }
    }
    if (retired != nullptr) delete_backend(kind, retired);
}

HandleClose close_handle(HandleKind kind, const void* handle, void** backend,
                         PluginLease* lease) noexcept {
    std::lock_guard<std::mutex> lock(table_mutex);
    Slot* slot = live_slot(kind, handle);
    if (slot == nullptr) return HandleClose::stale;
    if (slot->calls == 0) {
        *backend = retire(*slot, slot_number(to_value(handle)), lease);
        return HandleClose::now;
    }
    slot->closing = true;
    cancel_backend(kind, slot->backend);  // a backend that cannot cancel finishes its call
    return HandleClose::later;
}

namespace {

// A null result covers both a stale handle and a close left to the last call; in neither case does
// the caller have a backend to delete.
template <typename Backend>
Backend* remove_handle(HandleKind kind, const void* handle, PluginLease* lease) {
    void* backend = nullptr;
    return close_handle(kind, handle, &backend, lease) == HandleClose::now
               ? static_cast<Backend*>(backend)
               : nullptr;
}

}  // namespace

LlmBackend* remove_llm_handle(kavio_LLM* handle, PluginLease* lease) {
    return remove_handle<LlmBackend>(HandleKind::Llm, handle, lease);
}
VlmBackend* remove_vlm_handle(kavio_VLM* handle, PluginLease* lease) {
    return remove_handle<VlmBackend>(HandleKind::Vlm, handle, lease);
}
EmbeddingBackend* remove_embedding_handle(kavio_Embedding* handle, PluginLease* lease) {
    return remove_handle<EmbeddingBackend>(HandleKind::Embedding, handle, lease);
}

// Does not count as a call or look at the thread's nested calls, which is why a callback inside
// the handle can use it. The held lock keeps the backend alive instead.
int cancel_handle(HandleKind kind, const void* handle) noexcept {
    std::lock_guard<std::mutex> lock(table_mutex);
    Slot* slot = live_slot(kind, handle);
    if (slot == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    return cancel_backend(kind, slot->backend);
}

std::size_t active_handle_count() noexcept {
    std::lock_guard<std::mutex> lock(table_mutex);
    std::size_t count = 0;
    for (const Slot& slot : slots) {
        if (slot.backend != nullptr) ++count;
    }
    return count;
}

// Takes the lock anew, so calls that leave after active_handle_count returned can make this count
// lower than it was at that moment.
std::size_t closing_handle_count() noexcept {
    std::lock_guard<std::mutex> lock(table_mutex);
    std::size_t count = 0;
    for (const Slot& slot : slots) {
        if (slot.closing) ++count;
    }
    return count;
}

}  // namespace kavio
