// Turns a plugin's backend objects into the C tables of kavio/plugin.h, so
// that neither objects nor exceptions cross the library boundary. Generic:
// it knows nothing of any inference library.
#pragma once

#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

#include "kavio/backend.hpp"
#include "kavio/plugin.h"

namespace kavio::plugin_export {

// Status for the exception being handled; call only inside a catch handler.
inline int32_t current_exception_code() noexcept {
    // Rethrows the exception the caller's catch block is handling, so that its type is sorted here
    // in one place. With no exception active, a bare throw calls std::terminate, which is why this
    // may not serve as a general error query.
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return KAVIO_ERROR_OUT_OF_MEMORY;
    } catch (...) {
        return KAVIO_ERROR_UNKNOWN;
    }
}

// A table with the object it drives kept right behind the public layout; the
// table's context is the box itself.
template <typename Table, typename Object>
struct Box {
    // The box comes from calloc and goes back through free, so no constructor or destructor runs
    // for it. Both members must therefore stay plain data: object is a raw owning pointer that
    // destroy_box deletes by hand, and a smart pointer here would never release what it holds.
    Table table;
    Object* object;
};

// Recovers the backend from the context pointer a slot receives. The cast from void* is unchecked,
// so Table and Object must be exactly the pair the box was allocated with, and context must not be
// null.
template <typename Table, typename Object>
Object& object_of(void* context) {
    return *static_cast<Box<Table, Object>*>(context)->object;
}

// Runs a status operation, turning exceptions into codes.
template <typename F>
int32_t guarded(F&& op) noexcept {
    // The cast lets op return any type convertible to int32_t. A normal result passes through
    // unchanged, including an error status; only a thrown exception is translated.
    try {
        return static_cast<int32_t>(op());
    } catch (...) {
        return current_exception_code();
    }
}

// Serves as the destroy slot of the tables made by allocate_box. A null context is a no-op; after
// any other call both the table and its object are gone, so the table pointer must not be used
// again.
template <typename Table, typename Object>
void destroy_box(void* context) noexcept {
    if (context == nullptr) return;
    auto* box = static_cast<Box<Table, Object>*>(context);
    // The object goes first because its pointer is stored in the box. It is deleted through the
    // Object type, so a base class used here needs a virtual destructor, and a destructor that
    // throws ends the process because this function is noexcept.
    delete box->object;
    std::free(box);
}

// Fills in what the table kinds have in common: size, context and destroy. It does not take
// ownership on failure: when it returns nullptr, object still belongs to the caller, who must
// delete it.
template <typename Table, typename Object>
Box<Table, Object>* allocate_box(Object* object) noexcept {
    // The zeroed memory matters: a function slot that the caller does not assign afterwards reads
    // as a null pointer instead of garbage.
    auto* box = static_cast<Box<Table, Object>*>(std::calloc(1, sizeof(Box<Table, Object>)));
    if (box == nullptr) return nullptr;
    box->table.struct_size = sizeof(Table);
    // The context points to the whole box, not to the object, because destroy_box needs the box to
    // free it and object_of needs it to find the object.
    box->table.context = box;
    box->table.destroy = &destroy_box<Table, Object>;
    box->object = object;
    return box;
}

// The C table of one LLM backend; takes ownership. nullptr (and the backend
// deleted) when the table cannot be allocated.
inline kavio_LlmTable* wrap(std::unique_ptr<LlmBackend> backend) noexcept;
// The C table of one VLM backend; takes ownership.
inline kavio_VlmTable* wrap(std::unique_ptr<VlmBackend> backend) noexcept;

// The create_sequence slot of a Table driving a Backend: the new sequence's
// backend wrapped in a table of its own, put into *out.
template <typename Table, typename Backend>
int32_t create_sequence_slot(void* c, Table** out) noexcept {
    // The returns in this lambda are all kept at type int, some by int{...}, because a lambda
    // without a declared return type must deduce the same type from each return statement.
    return guarded([&] {
        if (out == nullptr) return int{KAVIO_ERROR_INVALID_ARGUMENT};
        *out = nullptr;
        // *out is already null at this point, so each failure below leaves the caller with a null
        // table rather than a stale pointer.
        Backend* created = nullptr;
        const int status = object_of<Table, Backend>(c).create_sequence(&created);
        if (status != KAVIO_OK) return status;
        // A backend that reports success without giving an object is treated as an error, since a
        // table around a null object would crash at its first slot call.
        if (created == nullptr) return int{KAVIO_ERROR_UNKNOWN};
        *out = wrap(std::unique_ptr<Backend>(created));
        // wrap returns null only when the box cannot be allocated, hence the out-of-memory status.
        // The unique_ptr passed to it has deleted the new sequence by then.
        return *out != nullptr ? int{KAVIO_OK} : int{KAVIO_ERROR_OUT_OF_MEMORY};
    });
}

inline kavio_LlmTable* wrap(std::unique_ptr<LlmBackend> backend) noexcept {
    using B = Box<kavio_LlmTable, LlmBackend>;
    // The box borrows the pointer while the unique_ptr still owns it. If allocation fails, the
    // early return lets the unique_ptr delete the backend; release() comes only after success,
    // since calling it earlier would leak the backend and omitting it would delete the object the
    // table still points to.
    B* box = allocate_box<kavio_LlmTable>(backend.get());
    if (box == nullptr) return nullptr;
    backend.release();
    kavio_LlmTable& t = box->table;
    // The slots are lambdas without captures, which is what lets them convert to plain function
    // pointers. Their only state is c, the box set as context by allocate_box, so a caller must
    // pass the table's own context back.
    t.create = [](void* c, const kavio_LlmCreateInput* in) {
        return guarded([&] { return object_of<kavio_LlmTable, LlmBackend>(c).create(in); });
    };
    t.reset = [](void* c) {
        return guarded([&] { return object_of<kavio_LlmTable, LlmBackend>(c).reset(); });
    };
    t.save_kv_cache = [](void* c, const kavio_KvCacheSaveInput* in, kavio_KvCacheSaveOutput* out) {
        return guarded(
            [&] { return object_of<kavio_LlmTable, LlmBackend>(c).save_kv_cache(in, out); });
    };
    t.load_kv_cache = [](void* c, const kavio_KvCacheLoadInput* in, kavio_KvCacheLoadOutput* out) {
        return guarded(
            [&] { return object_of<kavio_LlmTable, LlmBackend>(c).load_kv_cache(in, out); });
    };
    t.apply_chat_template = [](void* c, const kavio_LlmApplyChatTemplateInput* in,
                               kavio_LlmApplyChatTemplateOutput* out) {
        return guarded(
            [&] { return object_of<kavio_LlmTable, LlmBackend>(c).apply_chat_template(in, out); });
    };
    t.generate = [](void* c, const kavio_LlmGenerateInput* in, kavio_LlmGenerateOutput* out) {
        return guarded([&] { return object_of<kavio_LlmTable, LlmBackend>(c).generate(in, out); });
    };
    t.get_model_info = [](void* c, kavio_LlmModelInfo* info) {
        return guarded([&] { return object_of<kavio_LlmTable, LlmBackend>(c).get_model_info(info); });
    };
    t.get_runtime_stats = [](void* c, kavio_LlmRuntimeStats* stats) {
        return guarded(
            [&] { return object_of<kavio_LlmTable, LlmBackend>(c).get_runtime_stats(stats); });
    };
    t.cancel = [](void* c) {
        return guarded([&] { return object_of<kavio_LlmTable, LlmBackend>(c).cancel(); });
    };
    // This slot has no status to return, so guarded does not fit: an exception is swallowed here
    // and the caller does not learn that the progress source was not set.
    t.set_progress = [](void* c, kavio_ProgressSource source, const void* handle) {
        try {
            object_of<kavio_LlmTable, LlmBackend>(c).set_progress(source, handle);
        } catch (...) {
        }
    };
    t.tokenize = [](void* c, const kavio_TokenizeInput* in, kavio_TokenizeOutput* out) {
        return guarded([&] { return object_of<kavio_LlmTable, LlmBackend>(c).tokenize(in, out); });
    };
    t.detokenize = [](void* c, const kavio_DetokenizeInput* in, kavio_DetokenizeOutput* out) {
        return guarded([&] { return object_of<kavio_LlmTable, LlmBackend>(c).detokenize(in, out); });
    };
    t.set_logit_bias = [](void* c, const kavio_LogitBiasInput* in) {
        return guarded([&] { return object_of<kavio_LlmTable, LlmBackend>(c).set_logit_bias(in); });
    };
    t.chat = [](void* c, const kavio_ChatInput* in, kavio_ChatOutput* out) {
        return guarded([&] { return object_of<kavio_LlmTable, LlmBackend>(c).chat(in, out); });
    };
    // The slot calls this same wrap overload for the new sequence, so a sequence gets the same set
    // of slots and can itself be asked for a sequence. Each has its own box and must be destroyed
    // separately.
    t.create_sequence = &create_sequence_slot<kavio_LlmTable, LlmBackend>;
    return &box->table;
}

inline kavio_VlmTable* wrap(std::unique_ptr<VlmBackend> backend) noexcept {
    using B = Box<kavio_VlmTable, VlmBackend>;
    // Ownership moves as in the LLM overload: the unique_ptr keeps the backend until the box
    // exists, then releases it.
    B* box = allocate_box<kavio_VlmTable>(backend.get());
    if (box == nullptr) return nullptr;
    backend.release();
    kavio_VlmTable& t = box->table;
    t.create = [](void* c, const kavio_VlmCreateInput* in) {
        return guarded([&] { return object_of<kavio_VlmTable, VlmBackend>(c).create(in); });
    };
    t.reset = [](void* c) {
        return guarded([&] { return object_of<kavio_VlmTable, VlmBackend>(c).reset(); });
    };
    t.apply_chat_template = [](void* c, const kavio_VlmApplyChatTemplateInput* in,
                               kavio_VlmApplyChatTemplateOutput* out) {
        return guarded(
            [&] { return object_of<kavio_VlmTable, VlmBackend>(c).apply_chat_template(in, out); });
    };
    t.generate = [](void* c, const kavio_VlmGenerateInput* in, kavio_VlmGenerateOutput* out) {
        return guarded([&] { return object_of<kavio_VlmTable, VlmBackend>(c).generate(in, out); });
    };
    t.get_capabilities = [](void* c, kavio_VlmCapabilities* caps) {
        return guarded(
            [&] { return object_of<kavio_VlmTable, VlmBackend>(c).get_capabilities(caps); });
    };
    t.get_runtime_stats = [](void* c, kavio_VlmRuntimeStats* stats) {
        return guarded(
            [&] { return object_of<kavio_VlmTable, VlmBackend>(c).get_runtime_stats(stats); });
    };
    t.cancel = [](void* c) {
        return guarded([&] { return object_of<kavio_VlmTable, VlmBackend>(c).cancel(); });
    };
    t.set_progress = [](void* c, kavio_ProgressSource source, const void* handle) {
        try {
            object_of<kavio_VlmTable, VlmBackend>(c).set_progress(source, handle);
        } catch (...) {
        }
    };
    t.set_logit_bias = [](void* c, const kavio_LogitBiasInput* in) {
        return guarded([&] { return object_of<kavio_VlmTable, VlmBackend>(c).set_logit_bias(in); });
    };
    t.chat = [](void* c, const kavio_ChatInput* in, kavio_ChatOutput* out) {
        return guarded([&] { return object_of<kavio_VlmTable, VlmBackend>(c).chat(in, out); });
    };
    // Naming the VLM pair here makes the slot read the box with the right types and pick the VLM
    // overload of wrap for the result.
    t.create_sequence = &create_sequence_slot<kavio_VlmTable, VlmBackend>;
    return &box->table;
}

// The C table of one embedding backend; takes ownership.
inline kavio_EmbeddingTable* wrap(std::unique_ptr<EmbeddingBackend> backend) noexcept {
    using B = Box<kavio_EmbeddingTable, EmbeddingBackend>;
    // Same ownership handover as in the other two overloads. The types in object_of below must
    // match this box, because a wrong pair would still compile wherever both classes have a method
    // of that name and signature.
    B* box = allocate_box<kavio_EmbeddingTable>(backend.get());
    if (box == nullptr) return nullptr;
    backend.release();
    kavio_EmbeddingTable& t = box->table;
    t.create = [](void* c, const kavio_EmbeddingCreateInput* in) {
        return guarded(
            [&] { return object_of<kavio_EmbeddingTable, EmbeddingBackend>(c).create(in); });
    };
    t.encode = [](void* c, const kavio_EmbeddingEncodeInput* in, kavio_EmbeddingEncodeOutput* out) {
        return guarded(
            [&] { return object_of<kavio_EmbeddingTable, EmbeddingBackend>(c).encode(in, out); });
    };
    t.get_runtime_stats = [](void* c, kavio_EmbeddingRuntimeStats* stats) {
        return guarded([&] {
            return object_of<kavio_EmbeddingTable, EmbeddingBackend>(c).get_runtime_stats(stats);
        });
    };
    t.rerank = [](void* c, const kavio_EmbeddingRerankInput* in, kavio_EmbeddingRerankOutput* out) {
        return guarded(
            [&] { return object_of<kavio_EmbeddingTable, EmbeddingBackend>(c).rerank(in, out); });
    };
    t.cancel = [](void* c) {
        return guarded([&] { return object_of<kavio_EmbeddingTable, EmbeddingBackend>(c).cancel(); });
    };
    t.set_progress = [](void* c, kavio_ProgressSource source, const void* handle) {
        try {
            object_of<kavio_EmbeddingTable, EmbeddingBackend>(c).set_progress(source, handle);
        } catch (...) {
        }
    };
    t.tokenize = [](void* c, const kavio_TokenizeInput* in, kavio_TokenizeOutput* out) {
        return guarded(
            [&] { return object_of<kavio_EmbeddingTable, EmbeddingBackend>(c).tokenize(in, out); });
    };
    t.encode_text = [](void* c, const kavio_EmbeddingEncodeTextInput* in,
                       kavio_EmbeddingEncodeOutput* out) {
        return guarded([&] {
            return object_of<kavio_EmbeddingTable, EmbeddingBackend>(c).encode_text(in, out);
        });
    };
    return &box->table;
}

// Calls one of the package's create operations and wraps the result; nullptr
// when it throws, offers nothing, or the table cannot be made.
template <typename Make>
auto wrap_created(Make&& make) noexcept -> decltype(wrap(make())) {
    // The return type is taken from the wrap overload that fits make's unique_ptr, without running
    // make. The actual call belongs inside the try so that an exception from the package's create
    // operation becomes nullptr.
    try {
        auto backend = make();
        // A null backend has to be caught before wrap, which does not check for it and would build
        // a table whose slots dereference null.
        if (!backend) return nullptr;
        return wrap(std::move(backend));
    } catch (...) {
        return nullptr;
    }
}

// The package table for package class P: a new P behind an independent table.
// nullptr when P cannot be constructed or the table cannot be allocated.
template <typename P>
kavio_PluginTable* open_package() noexcept {
    static_assert(std::is_base_of_v<BackendPackage, P>);
    using B = Box<kavio_PluginTable, BackendPackage>;
    // Held as a BackendPackage pointer, not P*, so that allocate_box deduces the same Box type
    // that the slots below name in object_of. With multiple inheritance a P* could even differ in
    // address from its base.
    BackendPackage* package = nullptr;
    try {
        package = new P();
    } catch (...) {
        return nullptr;
    }
    // No unique_ptr guards the package here, so a failed allocation needs the explicit delete. For
    // LlamaCppPlugin that also gives back the llama.cpp reference its constructor took.
    B* box = allocate_box<kavio_PluginTable>(package);
    if (box == nullptr) {
        delete package;
        return nullptr;
    }
    kavio_PluginTable& t = box->table;
    // A version has no status code, so a failure turns into a string literal, which stays valid
    // for as long as the library is loaded.
    t.version = [](void* c) noexcept -> const char* {
        try {
            return object_of<kavio_PluginTable, BackendPackage>(c).version();
        } catch (...) {
            return "unknown";
        }
    };
    t.get_device_list = [](void* c, const kavio_GetDeviceListInput* in,
                           kavio_GetDeviceListOutput* out) {
        return guarded(
            [&] { return object_of<kavio_PluginTable, BackendPackage>(c).get_device_list(in, out); });
    };
    // The raw pointer from the package goes straight into a unique_ptr, which owns it until wrap
    // takes over. The resulting table lives in a box of its own, so destroy_box on the package's
    // box does not delete it.
    t.create_llm = [](void* c) -> kavio_LlmTable* {
        auto& pkg = object_of<kavio_PluginTable, BackendPackage>(c);
        return wrap_created([&] { return std::unique_ptr<LlmBackend>(pkg.create_llm()); });
    };
    t.create_vlm = [](void* c) -> kavio_VlmTable* {
        auto& pkg = object_of<kavio_PluginTable, BackendPackage>(c);
        return wrap_created([&] { return std::unique_ptr<VlmBackend>(pkg.create_vlm()); });
    };
    t.create_embedding = [](void* c) -> kavio_EmbeddingTable* {
        auto& pkg = object_of<kavio_PluginTable, BackendPackage>(c);
        return wrap_created(
            [&] { return std::unique_ptr<EmbeddingBackend>(pkg.create_embedding()); });
    };
    // This is a value, not a slot: the package is asked once while opening and later changes are
    // not seen. If the question throws, the value stays 0 and the package still opens.
    t.modalities = 0;
    try {
        t.modalities = package->modalities();
    } catch (...) {
    }
    return &box->table;
}

}  // namespace kavio::plugin_export
