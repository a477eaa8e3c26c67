// The generic table wrappers: table sizes, the object kept behind the public
// layout, exceptions turned into codes, and destroy.
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>

#include "plugin_export.hpp"

namespace {

// Running count of destructor calls across the three backends below. It outlives a single test, so
// a test that compares it has to set it to zero first.
int g_destroyed = 0;

// Each override leaves by a different route: std::bad_alloc, a std::runtime_error, a bare int and
// an ordinary negative return. The wrapper has to turn each into a code for its C caller. Whatever
// is not overridden here, such as get_capabilities and chat, is answered by the interface's
// defaults, which the first test relies on.
class ThrowingVlm : public kavio::VlmBackend {
public:
    ~ThrowingVlm() override { ++g_destroyed; }
    int create(const kavio_VlmCreateInput*) override { throw std::bad_alloc(); }
    int reset() override { throw std::runtime_error("boom"); }
    int apply_chat_template(const kavio_VlmApplyChatTemplateInput*,
                            kavio_VlmApplyChatTemplateOutput*) override {
        // An int does not derive from std::exception, so a handler for that type would miss it; it
        // takes a catch-all to keep it from crossing the C function.
        throw 42;
    }
    int generate(const kavio_VlmGenerateInput*, kavio_VlmGenerateOutput*) override { return -1310; }
};

// Overrides just create and encode, so the answers to rerank, tokenize and encode_text in the test
// below are the interface's own defaults.
class PlainEmbedding : public kavio::EmbeddingBackend {
public:
    ~PlainEmbedding() override { ++g_destroyed; }
    int create(const kavio_EmbeddingCreateInput*) override { return 0; }
    int encode(const kavio_EmbeddingEncodeInput*, kavio_EmbeddingEncodeOutput*) override { return 0; }
};

class PlainLlm : public kavio::LlmBackend {
public:
    ~PlainLlm() override { ++g_destroyed; }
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

TEST(PluginExport, TablesCarryTheirPublicSizeAndThemselvesAsContext) {
    g_destroyed = 0;
    // The unique_ptr hands the backend over to the table; from here on it is released through the
    // table's destroy, not by the test.
    kavio_LlmTable* llm = kavio::plugin_export::wrap(std::make_unique<PlainLlm>());
    kavio_VlmTable* vlm = kavio::plugin_export::wrap(std::make_unique<ThrowingVlm>());
    kavio_EmbeddingTable* embedding = kavio::plugin_export::wrap(std::make_unique<PlainEmbedding>());
    ASSERT_TRUE(llm && vlm && embedding);
    // The sizes are written as numbers because a comparison with sizeof would still pass after a
    // field was added to the public struct.
    EXPECT_EQ(llm->struct_size, 144u);
    EXPECT_EQ(vlm->struct_size, 112u);
    EXPECT_EQ(embedding->struct_size, 88u);
    EXPECT_EQ(llm->context, llm);
    EXPECT_EQ(vlm->context, vlm);
    EXPECT_EQ(embedding->context, embedding);
    EXPECT_NE(vlm->get_runtime_stats, nullptr);
    EXPECT_NE(embedding->rerank, nullptr);
    EXPECT_TRUE(llm->cancel && vlm->cancel && embedding->cancel);
    EXPECT_TRUE(llm->set_progress && vlm->set_progress && embedding->set_progress);
    // A backend that cannot cancel says so through its table.
    EXPECT_EQ(llm->cancel(llm->context), KAVIO_ERROR_NOT_SUPPORTED);

    // Defaults of the interface pass through; nothing is left unfilled.
    kavio_EmbeddingRerankOutput scores{};
    // The input is null throughout these calls, so a default must answer without reading its
    // arguments.
    EXPECT_EQ(embedding->rerank(embedding->context, nullptr, &scores), -1009);
    kavio_TokenizeOutput tokens{};
    EXPECT_EQ(llm->tokenize(llm->context, nullptr, &tokens), KAVIO_ERROR_NOT_SUPPORTED);
    kavio_DetokenizeOutput text{};
    EXPECT_EQ(llm->detokenize(llm->context, nullptr, &text), KAVIO_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(llm->set_logit_bias(llm->context, nullptr), KAVIO_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(vlm->set_logit_bias(vlm->context, nullptr), KAVIO_ERROR_NOT_SUPPORTED);
    kavio_ChatOutput answer{};
    EXPECT_EQ(llm->chat(llm->context, nullptr, &answer), KAVIO_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(vlm->chat(vlm->context, nullptr, &answer), KAVIO_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(embedding->tokenize(embedding->context, nullptr, &tokens), KAVIO_ERROR_NOT_SUPPORTED);
    kavio_EmbeddingEncodeOutput vectors{};
    EXPECT_EQ(embedding->encode_text(embedding->context, nullptr, &vectors), KAVIO_ERROR_NOT_SUPPORTED);
    // Both flags start as true, so finding them false proves that the default wrote them and did
    // not merely return 0.
    kavio_VlmCapabilities caps{true, true};
    EXPECT_EQ(vlm->get_capabilities(vlm->context, &caps), 0);
    EXPECT_FALSE(caps.supports_vision || caps.supports_audio);

    llm->destroy(llm->context);
    vlm->destroy(vlm->context);
    embedding->destroy(embedding->context);
    // One destructor run for each of the three tables: a leaked backend would give less than 3, a
    // double delete more.
    EXPECT_EQ(g_destroyed, 3);
}

TEST(PluginExport, ExceptionsBecomeCodesAndNullContextDestroyIsHarmless) {
    kavio_VlmTable* vlm = kavio::plugin_export::wrap(std::make_unique<ThrowingVlm>());
    ASSERT_NE(vlm, nullptr);
    EXPECT_EQ(vlm->create(vlm->context, nullptr), KAVIO_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(vlm->reset(vlm->context), KAVIO_ERROR_UNKNOWN);
    EXPECT_EQ(vlm->apply_chat_template(vlm->context, nullptr, nullptr), KAVIO_ERROR_UNKNOWN);
    // A code returned normally passes through unchanged; just the exceptions above are mapped.
    EXPECT_EQ(vlm->generate(vlm->context, nullptr, nullptr), -1310);
    // The table must still be whole after this call, because the next line reads its context to
    // destroy it for real.
    vlm->destroy(nullptr);  // does nothing
    vlm->destroy(vlm->context);
}

}  // namespace
