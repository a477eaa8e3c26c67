// The handle registry: encoding, staleness, slot reuse and kind checks.
#include <gtest/gtest.h>

#include <cstdint>

#include "handle_registry.hpp"

namespace kavio {
namespace {

// Gives the registry a distinct address to store; the tests compare pointers and call none of
// these methods.
class StubLlm : public LlmBackend {
public:
    int create(const kavio_LlmCreateInput*) override { return 0; }
    int reset() override { return 0; }
    int save_kv_cache(const kavio_KvCacheSaveInput*, kavio_KvCacheSaveOutput*) override { return 0; }
    int load_kv_cache(const kavio_KvCacheLoadInput*, kavio_KvCacheLoadOutput*) override { return 0; }
    int apply_chat_template(const kavio_LlmApplyChatTemplateInput*,
                            kavio_LlmApplyChatTemplateOutput*) override {
        return 0;
    }
    int generate(const kavio_LlmGenerateInput*, kavio_LlmGenerateOutput*) override { return 0; }
};

class StubEmbedding : public EmbeddingBackend {
public:
    int create(const kavio_EmbeddingCreateInput*) override { return 0; }
    int encode(const kavio_EmbeddingEncodeInput*, kavio_EmbeddingEncodeOutput*) override { return 0; }
};

// A handle is a number in pointer form, not an address: the upper 32 bits hold the slot's
// generation and the lower 32 bits the slot number. It must not be dereferenced.
std::uint64_t value_of(const void* handle) { return reinterpret_cast<std::uintptr_t>(handle); }

// Inverse of value_of, used to forge handles and to pass one kind's value as another kind.
template <typename H>
H* handle_of(std::uint64_t value) {
    return reinterpret_cast<H*>(static_cast<std::uintptr_t>(value));
}

TEST(HandleRegistry, FirstHandleAndSlotReuseCarryGenerations) {
    StubLlm a;
    StubLlm b;
    kavio_LLM* first = register_llm_handle(&a);
    // Generation 1 in the upper half, slot 1 in the lower. The exact value presumes a registry
    // that has handed out nothing yet in this process.
    EXPECT_EQ(value_of(first), 0x100000001u);
    EXPECT_EQ(find_llm_handle(first), &a);

    EXPECT_EQ(remove_llm_handle(first), &a);
    kavio_LLM* second = register_llm_handle(&b);
    // Slot 1 again, with the generation raised from 1 to 2.
    EXPECT_EQ(value_of(second), 0x200000001u);
    EXPECT_EQ(find_llm_handle(second), &b);

    // The old value names the same slot but an earlier occupation.
    EXPECT_EQ(find_llm_handle(first), nullptr);
    // A stale removal must not evict the new occupant, which the next line confirms.
    EXPECT_EQ(remove_llm_handle(first), nullptr);
    EXPECT_EQ(find_llm_handle(second), &b);
    EXPECT_EQ(remove_llm_handle(second), &b);
}

TEST(HandleRegistry, FreedSlotsAreReusedLastFreedFirst) {
    StubLlm x;
    StubLlm y;
    StubLlm z;
    kavio_LLM* a = register_llm_handle(&x);
    kavio_LLM* b = register_llm_handle(&y);
    // Keeps the slot number only, because reuse changes the generation half.
    const std::uint64_t slot_a = value_of(a) & 0xffffffffu;
    const std::uint64_t slot_b = value_of(b) & 0xffffffffu;
    ASSERT_NE(slot_a, slot_b);
    // a is freed first and b last, so c must receive b's slot and d must receive a's.
    remove_llm_handle(a);
    remove_llm_handle(b);
    kavio_LLM* c = register_llm_handle(&z);
    kavio_LLM* d = register_llm_handle(&x);
    EXPECT_EQ(value_of(c) & 0xffffffffu, slot_b);
    EXPECT_EQ(value_of(d) & 0xffffffffu, slot_a);
    remove_llm_handle(c);
    remove_llm_handle(d);
}

TEST(HandleRegistry, MadeUpValuesAreRejected) {
    StubLlm backend;
    kavio_LLM* live = register_llm_handle(&backend);
    const std::uint64_t v = value_of(live);
    // With a live value of 0x100000001, the last two cases are 0x200000001 and 0x1.
    const std::uint64_t cases[] = {
        0,                          // NULL
        v & 0xffffffff00000000u,    // lower half zero: treated as NULL
        (v & 0xffffffff00000000u) | 0x7fffffffu,  // slot beyond the table
        v + (std::uint64_t{1} << 32),             // right slot, wrong generation
        v & 0xffffffffu,                          // generation 0
    };
    for (std::uint64_t bad : cases) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(find_llm_handle(handle_of<kavio_LLM>(bad)), nullptr);
        // A rejected removal must leave the live handle alone, as the lookup and the count after
        // the loop confirm.
        EXPECT_EQ(remove_llm_handle(handle_of<kavio_LLM>(bad)), nullptr);
    }
    EXPECT_EQ(find_llm_handle(live), &backend);
    EXPECT_EQ(active_handle_count(), 1u);
    // The registry outlives the test while backend sits on its stack, so the handle must go before
    // the function returns.
    remove_llm_handle(live);
}

TEST(HandleRegistry, KindMismatchIsRejectedAndKeepsTheSlot) {
    StubLlm llm;
    kavio_LLM* handle = register_llm_handle(&llm);
    const std::uint64_t v = value_of(handle);
    // The slot and generation in v match a live entry and only the kind differs, so the four calls
    // must fail on the kind alone.
    EXPECT_EQ(find_vlm_handle(handle_of<kavio_VLM>(v)), nullptr);
    EXPECT_EQ(find_embedding_handle(handle_of<kavio_Embedding>(v)), nullptr);
    EXPECT_EQ(remove_vlm_handle(handle_of<kavio_VLM>(v)), nullptr);
    EXPECT_EQ(remove_embedding_handle(handle_of<kavio_Embedding>(v)), nullptr);
    EXPECT_EQ(find_llm_handle(handle), &llm);
    EXPECT_EQ(active_handle_count(), 1u);
    remove_llm_handle(handle);
}

TEST(HandleRegistry, CountSpansKindsAndNullBackendsTakeNoSlot) {
    StubLlm llm;
    StubEmbedding embedding;
    EXPECT_EQ(register_llm_handle(nullptr), nullptr);
    EXPECT_EQ(register_vlm_handle(nullptr), nullptr);
    EXPECT_EQ(active_handle_count(), 0u);

    kavio_LLM* a = register_llm_handle(&llm);
    kavio_Embedding* b = register_embedding_handle(&embedding);
    EXPECT_EQ(value_of(a), 0x100000001u);  // the NULL registrations used no slot
    // One count covers both kinds: it reads 2 with an LLM and an embedding model live, then drops
    // by one per removal.
    EXPECT_EQ(active_handle_count(), 2u);
    EXPECT_EQ(remove_embedding_handle(b), &embedding);
    EXPECT_EQ(active_handle_count(), 1u);
    EXPECT_EQ(remove_llm_handle(a), &llm);
    EXPECT_EQ(active_handle_count(), 0u);
}

}  // namespace
}  // namespace kavio
