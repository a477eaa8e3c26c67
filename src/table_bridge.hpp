// The runtime's view of a plugin's C tables: each bridge implements a backend
// interface by forwarding to one size-checked table, with fixed fallbacks for
// empty or missing slots, and destroys that table exactly once.
#pragma once

#include "kavio/backend.hpp"
#include "kavio/plugin.h"

namespace kavio::bridge {

// Smallest struct_size the runtime accepts for each table.
inline constexpr std::uint64_t kMinPackageTableSize = 64;
// Tested before a TableLlm is built: struct_size 80 is destroyed and refused, 88 is accepted.
// Slots that end later are optional and need a size test on use.
inline constexpr std::uint64_t kMinLlmTableSize = 88;
// Applies to tables from the package as well as to those from create_sequence. A slot that is read
// without a size test must end within these 64 bytes.
inline constexpr std::uint64_t kMinVlmTableSize = 64;
// Raising a minimum refuses plugins whose tables were accepted before.
inline constexpr std::uint64_t kMinEmbeddingTableSize = 48;

// Wraps the table returned by kavio_plugin_open() and is the source of the other bridges.
class TablePackage final : public BackendPackage {
public:
    // Takes ownership without checks: the table must be non-null and already measured against the
    // minimum. Being noexcept, it leaves allocation as the only step that can fail while a bridge
    // is made.
    explicit TablePackage(kavio_PluginTable* table) noexcept : table_(table) {}
    ~TablePackage() override;
    // A copy would hold the same pointer, and both destructors would destroy the table. Declaring
    // these also rules out moves.
    TablePackage(const TablePackage&) = delete;
    TablePackage& operator=(const TablePackage&) = delete;

    // The plugin's own pointer is passed on without a copy.
    const char* version() override;
    std::uint32_t modalities() override;
    int get_device_list(const kavio_GetDeviceListInput* in, kavio_GetDeviceListOutput* out) override;
    // The three create methods return raw pointers that the caller owns, or null when there is no
    // such backend.
    LlmBackend* create_llm() override;
    VlmBackend* create_vlm() override;
    EmbeddingBackend* create_embedding() override;

private:
    // Owned and never null; destroyed through its own destroy slot, not with delete.
    kavio_PluginTable* table_;
};

// One LLM table behind the LlmBackend interface. It keeps no state besides the table pointer, so
// everything about the model lives in the plugin's context.
class TableLlm final : public LlmBackend {
public:
    // Same precondition as TablePackage: non-null and at least kMinLlmTableSize.
    explicit TableLlm(kavio_LlmTable* table) noexcept : table_(table) {}
    ~TableLlm() override;
    // Not copyable, as the destructor releases the table.
    TableLlm(const TableLlm&) = delete;
    TableLlm& operator=(const TableLlm&) = delete;

    int create(const kavio_LlmCreateInput* input) override;
    int reset() override;
    int save_kv_cache(const kavio_KvCacheSaveInput* input, kavio_KvCacheSaveOutput* output) override;
    int load_kv_cache(const kavio_KvCacheLoadInput* input, kavio_KvCacheLoadOutput* output) override;
    int apply_chat_template(const kavio_LlmApplyChatTemplateInput* input,
                            kavio_LlmApplyChatTemplateOutput* output) override;
    int generate(const kavio_LlmGenerateInput* input, kavio_LlmGenerateOutput* output) override;
    int get_model_info(kavio_LlmModelInfo* info) override;
    int get_runtime_stats(kavio_LlmRuntimeStats* stats) override;
    int tokenize(const kavio_TokenizeInput* input, kavio_TokenizeOutput* output) override;
    int detokenize(const kavio_DetokenizeInput* input, kavio_DetokenizeOutput* output) override;
    int set_logit_bias(const kavio_LogitBiasInput* input) override;
    int chat(const kavio_ChatInput* input, kavio_ChatOutput* output) override;
    // Writes *out only if the plugin's slot reports success; the caller then owns the new backend.
    int create_sequence(LlmBackend** out) override;

    int cancel() override;
    // The source and handle are passed to the plugin and not stored in the bridge.
    void set_progress(kavio_ProgressSource source, const void* handle) override;

private:
    // Owned; its context goes as the first argument to each slot called.
    kavio_LlmTable* table_;
};

// The VLM counterpart of TableLlm, with the same ownership and size rules. It has no overrides for
// the key-value cache, tokenizing or model info, so the base class decides those.
class TableVlm final : public VlmBackend {
public:
    explicit TableVlm(kavio_VlmTable* table) noexcept : table_(table) {}
    ~TableVlm() override;
    TableVlm(const TableVlm&) = delete;
    TableVlm& operator=(const TableVlm&) = delete;

    int create(const kavio_VlmCreateInput* input) override;
    int reset() override;
    int apply_chat_template(const kavio_VlmApplyChatTemplateInput* input,
                            kavio_VlmApplyChatTemplateOutput* output) override;
    int generate(const kavio_VlmGenerateInput* input, kavio_VlmGenerateOutput* output) override;
    // The one call here whose fallback is the base class method and not a fixed status.
    int get_capabilities(kavio_VlmCapabilities* caps) override;
    int get_runtime_stats(kavio_VlmRuntimeStats* stats) override;
    int chat(const kavio_ChatInput* input, kavio_ChatOutput* output) override;
    int create_sequence(VlmBackend** out) override;

    int cancel() override;
    int set_logit_bias(const kavio_LogitBiasInput* input) override;
    void set_progress(kavio_ProgressSource source, const void* handle) override;

private:
    // Owned for the bridge's whole life and never replaced.
    kavio_VlmTable* table_;
};

// The embedding counterpart. It has no create_sequence(), so these tables come only from
// TablePackage::create_embedding().
class TableEmbedding final : public EmbeddingBackend {
public:
    // Expects a table already checked against kMinEmbeddingTableSize.
    explicit TableEmbedding(kavio_EmbeddingTable* table) noexcept : table_(table) {}
    ~TableEmbedding() override;
    // Copying is ruled out for the same reason as in the other bridges: one table, one destroy.
    TableEmbedding(const TableEmbedding&) = delete;
    TableEmbedding& operator=(const TableEmbedding&) = delete;

    int create(const kavio_EmbeddingCreateInput* input) override;
    int encode(const kavio_EmbeddingEncodeInput* input, kavio_EmbeddingEncodeOutput* output) override;
    int get_runtime_stats(kavio_EmbeddingRuntimeStats* stats) override;
    int rerank(const kavio_EmbeddingRerankInput* input, kavio_EmbeddingRerankOutput* output) override;
    int tokenize(const kavio_TokenizeInput* input, kavio_TokenizeOutput* output) override;
    int encode_text(const kavio_EmbeddingEncodeTextInput* input,
                    kavio_EmbeddingEncodeOutput* output) override;

    int cancel() override;
    void set_progress(kavio_ProgressSource source, const void* handle) override;

private:
    // Owned; released by the destructor.
    kavio_EmbeddingTable* table_;
};

}  // namespace kavio::bridge
