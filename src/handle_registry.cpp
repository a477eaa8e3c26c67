#include "handle_registry.hpp"

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace kavio {
namespace {

enum class HandleKind : std::uint8_t { Llm = 0, Vlm = 1, Embedding = 2 };

struct Slot {
    void* backend = nullptr;
    std::uint32_t generation = 0;
    HandleKind kind = HandleKind::Llm;
    PluginLease lease;  // of the plugin behind backend
};

std::vector<Slot> slots;
std::vector<std::uint32_t> free_slots;
std::mutex table_mutex;

std::uint64_t to_value(const void* handle) noexcept {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
}

void* register_handle(HandleKind kind, void* backend, PluginLease&& lease) {
    if (backend == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(table_mutex);
    std::uint32_t index;
    if (!free_slots.empty()) {
        index = free_slots.back();
        free_slots.pop_back();
    } else {
        index = static_cast<std::uint32_t>(slots.size());
        slots.push_back(Slot{});
    }
    Slot& slot = slots[index];
    slot.backend = backend;
    slot.kind = kind;
    slot.lease = std::move(lease);
    if (slot.generation == 0) slot.generation = 1;
    const std::uint64_t value =
        (static_cast<std::uint64_t>(slot.generation) << 32) | static_cast<std::uint64_t>(index + 1u);
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(value));
}

// The live slot a handle names, or nullptr; table_mutex must be held.
Slot* live_slot(HandleKind kind, std::uint64_t value) noexcept {
    const auto low = static_cast<std::uint32_t>(value & 0xffffffffu);
    const auto generation = static_cast<std::uint32_t>(value >> 32);
    const std::size_t index = static_cast<std::size_t>(low) - 1u;
    if (index >= slots.size()) return nullptr;
    Slot& slot = slots[index];
    if (slot.backend == nullptr || slot.kind != kind || slot.generation != generation) return nullptr;
    return &slot;
}

void* find_handle(HandleKind kind, const void* handle) noexcept {
    const std::uint64_t value = to_value(handle);
    if ((value & 0xffffffffu) == 0) return nullptr;
    std::lock_guard<std::mutex> lock(table_mutex);
    Slot* slot = live_slot(kind, value);
    return slot != nullptr ? slot->backend : nullptr;
}

void* remove_handle(HandleKind kind, const void* handle, PluginLease* lease) {
    const std::uint64_t value = to_value(handle);
    if ((value & 0xffffffffu) == 0) return nullptr;
    std::lock_guard<std::mutex> lock(table_mutex);
    Slot* slot = live_slot(kind, value);
    if (slot == nullptr) return nullptr;
    const auto index = static_cast<std::uint32_t>((value & 0xffffffffu) - 1u);
    free_slots.push_back(index);  // may throw; the slot is untouched until it succeeds
    void* backend = slot->backend;
    slot->backend = nullptr;
    slot->generation += 1u;
    if (lease != nullptr) *lease = std::move(slot->lease);
    slot->lease.release();
    return backend;
}

template <typename Backend>
int cancel_handle(HandleKind kind, const void* handle) noexcept {
    const std::uint64_t value = to_value(handle);
    if ((value & 0xffffffffu) == 0) return KAVIO_ERROR_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(table_mutex);
    Slot* slot = live_slot(kind, value);
    if (slot == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    try {
        return static_cast<Backend*>(slot->backend)->cancel();
    } catch (...) {
        return KAVIO_ERROR_UNKNOWN;
    }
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

LlmBackend* remove_llm_handle(kavio_LLM* handle, PluginLease* lease) {
    return static_cast<LlmBackend*>(remove_handle(HandleKind::Llm, handle, lease));
}
VlmBackend* remove_vlm_handle(kavio_VLM* handle, PluginLease* lease) {
    return static_cast<VlmBackend*>(remove_handle(HandleKind::Vlm, handle, lease));
}
EmbeddingBackend* remove_embedding_handle(kavio_Embedding* handle, PluginLease* lease) {
    return static_cast<EmbeddingBackend*>(remove_handle(HandleKind::Embedding, handle, lease));
}

int cancel_llm_handle(const kavio_LLM* handle) noexcept {
    return cancel_handle<LlmBackend>(HandleKind::Llm, handle);
}
int cancel_vlm_handle(const kavio_VLM* handle) noexcept {
    return cancel_handle<VlmBackend>(HandleKind::Vlm, handle);
}
int cancel_embedding_handle(const kavio_Embedding* handle) noexcept {
    return cancel_handle<EmbeddingBackend>(HandleKind::Embedding, handle);
}

std::size_t active_handle_count() noexcept {
    std::lock_guard<std::mutex> lock(table_mutex);
    std::size_t count = 0;
    for (const Slot& slot : slots) {
        if (slot.backend != nullptr) ++count;
    }
    return count;
}

}  // namespace kavio
