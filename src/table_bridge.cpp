/*
 * Implements the backend interfaces on top of a plugin's C tables. Calls go through forward(),
 * which answers with a fallback status when a slot is absent, or test the slot themselves where
 * the fallback is a base class method or a fixed value. TablePackage turns the tables from its
 * create slots into LLM, VLM and embedding bridges, and the LLM and VLM bridges can make further
 * ones through create_sequence(). A new table has no owner until its bridge exists, so the adopt
 * helpers destroy it on failure; after that the bridge's destructor does.
 */
#include "table_bridge.hpp"

#include <cstddef>

namespace kavio::bridge {
namespace {

// Calls a slot with the table's context, or gives the fallback when the slot
// is empty or lies beyond what the plugin filled in.
template <typename Table, typename Slot, typename... Args>
int forward(const Table* table, Slot Table::*slot, std::size_t slot_end, int fallback,
            Args... args) {
    // The size test must come before the field is read, because a shorter table ends before it.
    // With struct_size 88, a slot that ends at byte 96 gives the fallback without being touched.
    if (table->struct_size < slot_end) return fallback;
    Slot fn = table->*slot;
    if (fn == nullptr) return fallback;
    // The plugin's status is passed on unchanged, so a caller cannot tell a fallback from a plugin
    // that returns the same code.
    return fn(table->context, args...);
}

// Offset of the first byte after the field: a slot is present when struct_size is at least this.
// The null pointer is not dereferenced, since sizeof does not evaluate its operand.
#define KAVIO_SLOT_END(Table, field) (offsetof(Table, field) + sizeof(((Table*)nullptr)->field))

// Hands a table the progress source when it has the slot; a smaller table
// reports no progress.
template <typename Table>
void forward_progress(const Table* table, kavio_ProgressSource source, const void* handle) {
    // Same size test as in forward(), kept separate because this slot has no status to return.
    if (table->struct_size < KAVIO_SLOT_END(Table, set_progress)) return;
    if (table->set_progress != nullptr) table->set_progress(table->context, source, handle);
}

// A create slot's new table wrapped in its bridge, or nullptr (the table is
// released when it is smaller than the contract).
template <typename Bridge, typename Table>
Bridge* adopt_table(Table* table, std::uint64_t minimum) {
    // Null from the plugin passes through as null, so callers see one result for "no backend".
    if (table == nullptr) return nullptr;
    if (table->struct_size < minimum) {
        if (table->destroy != nullptr) table->destroy(table->context);
        return nullptr;
    }
    try {
        // The bridge constructors are noexcept, so only the allocation can throw. The table is
        // then still without an owner and is destroyed before the exception goes on.
        return new Bridge(table);
    } catch (...) {
        if (table->destroy != nullptr) table->destroy(table->context);
        throw;
    }
}

// A create_sequence slot's new table wrapped in its bridge (NOT_SUPPORTED
// when the base table has no such slot).
template <typename Bridge, typename Table, typename Backend>
int adopt_sequence(const Table* base, std::uint64_t minimum, Backend** out) {
    // Starts as null so that, after a failure, a table the plugin did hand out can be told from
    // one never written.
    Table* table = nullptr;
    // The slot receives the address of table as its last argument and fills it in.
    const int status = forward(base, &Table::create_sequence, KAVIO_SLOT_END(Table, create_sequence),
                               KAVIO_ERROR_NOT_SUPPORTED, &table);
    if (status != KAVIO_OK) {
        // A plugin that failed yet handed a table out still gets it back.
        if (table != nullptr && table->destroy != nullptr) table->destroy(table->context);
        // *out is left as it was on this path.
        return status;
    }
    *out = adopt_table<Bridge>(table, minimum);
    // A plugin that reports success but gives no table, or one below the minimum, ends as
    // KAVIO_ERROR_UNKNOWN with *out null.
    return *out != nullptr ? KAVIO_OK : KAVIO_ERROR_UNKNOWN;
}

}  // namespace

// Package --------------------------------------------------------------------

TablePackage::~TablePackage() {
    // The only place where a wrapped package table is released; destroy may be empty.
    if (table_->destroy != nullptr) table_->destroy(table_->context);
}

// Never returns null: an empty slot and a null answer both give "unknown". The slot is read
// without a size test, so it must stay within the first kMinPackageTableSize bytes.
const char* TablePackage::version() {
    if (table_->version == nullptr) return "unknown";
    const char* text = table_->version(table_->context);
    return text != nullptr ? text : "unknown";
}

std::uint32_t TablePackage::modalities() {
    // modalities is a plain value and not a function, so a table too short to hold it reports 0.
    if (table_->struct_size < KAVIO_SLOT_END(kavio_PluginTable, modalities)) return 0;
    return table_->modalities;
}

int TablePackage::get_device_list(const kavio_GetDeviceListInput* in,
                                  kavio_GetDeviceListOutput* out) {
    // With an empty slot the base class answers instead of a fixed status.
    if (table_->get_device_list != nullptr) return table_->get_device_list(table_->context, in, out);
    return BackendPackage::get_device_list(in, out);
}

// Null when the slot is empty, the plugin returns no table or the table is too small. The bridge
// is a new heap object that the package keeps no pointer to, so the caller must delete it.
LlmBackend* TablePackage::create_llm() {
    if (table_->create_llm == nullptr) return nullptr;
    return adopt_table<TableLlm>(table_->create_llm(table_->context), kMinLlmTableSize);
}

// Same steps and ownership as create_llm(), with the VLM minimum.
VlmBackend* TablePackage::create_vlm() {
    if (table_->create_vlm == nullptr) return nullptr;
    return adopt_table<TableVlm>(table_->create_vlm(table_->context), kMinVlmTableSize);
}

// Same steps and ownership as create_llm(), with the embedding minimum.
EmbeddingBackend* TablePackage::create_embedding() {
    if (table_->create_embedding == nullptr) return nullptr;
    return adopt_table<TableEmbedding>(table_->create_embedding(table_->context),
                                       kMinEmbeddingTableSize);
}

// LLM ------------------------------------------------------------------------

#define KAVIO_FORWARD(Table, field, fallback, ...) \
    forward(table_, &Table::field, KAVIO_SLOT_END(Table, field), fallback, ##__VA_ARGS__)

// Releases the table that adopt_table() handed over when it built this bridge.
TableLlm::~TableLlm() {
    if (table_->destroy != nullptr) table_->destroy(table_->context);
}

// KAVIO_FORWARD works out the slot's end from its name, so the slot called and the size tested
// cannot drift apart.
int TableLlm::create(const kavio_LlmCreateInput* input) {
    return KAVIO_FORWARD(kavio_LlmTable, create, KAVIO_ERROR_NOT_SUPPORTED, input);
}
// With no further arguments, ##__VA_ARGS__ also removes the comma before it; this is a compiler
// extension the macro depends on.
int TableLlm::reset() { return KAVIO_FORWARD(kavio_LlmTable, reset, KAVIO_ERROR_NOT_SUPPORTED); }
// A missing cache slot answers PARAMETER_NOT_SUPPORTED, where create, reset and generate answer
// NOT_SUPPORTED. Changing a fallback changes the status callers see.
int TableLlm::save_kv_cache(const kavio_KvCacheSaveInput* input, kavio_KvCacheSaveOutput* output) {
    return KAVIO_FORWARD(kavio_LlmTable, save_kv_cache, KAVIO_ERROR_PARAMETER_NOT_SUPPORTED, input,
                         output);
}
int TableLlm::load_kv_cache(const kavio_KvCacheLoadInput* input, kavio_KvCacheLoadOutput* output) {
    return KAVIO_FORWARD(kavio_LlmTable, load_kv_cache, KAVIO_ERROR_PARAMETER_NOT_SUPPORTED, input,
                         output);
}
int TableLlm::apply_chat_template(const kavio_LlmApplyChatTemplateInput* input,
                                  kavio_LlmApplyChatTemplateOutput* output) {
    return KAVIO_FORWARD(kavio_LlmTable, apply_chat_template, KAVIO_ERROR_PARAMETER_NOT_SUPPORTED,
                         input, output);
}
// Runs in the plugin on the calling thread and returns when the slot does; no lock is held by the
// bridge.
int TableLlm::generate(const kavio_LlmGenerateInput* input, kavio_LlmGenerateOutput* output) {
    return KAVIO_FORWARD(kavio_LlmTable, generate, KAVIO_ERROR_NOT_SUPPORTED, input, output);
}
int TableLlm::get_model_info(kavio_LlmModelInfo* info) {
    return KAVIO_FORWARD(kavio_LlmTable, get_model_info, KAVIO_ERROR_PARAMETER_NOT_SUPPORTED, info);
}
// Without the slot, stats is not written, so the values the caller preset remain.
int TableLlm::get_runtime_stats(kavio_LlmRuntimeStats* stats) {
    return KAVIO_FORWARD(kavio_LlmTable, get_runtime_stats, KAVIO_ERROR_PARAMETER_NOT_SUPPORTED,
                         stats);
}
// Takes no lock and does not wait for a running generate(); what it stops is up to the plugin.
int TableLlm::cancel() { return KAVIO_FORWARD(kavio_LlmTable, cancel, KAVIO_ERROR_NOT_SUPPORTED); }
// Silently does nothing when the table is too short or the slot is empty.
void TableLlm::set_progress(kavio_ProgressSource source, const void* handle) {
    forward_progress(table_, source, handle);
}

int TableLlm::tokenize(const kavio_TokenizeInput* input, kavio_TokenizeOutput* output) {
    return KAVIO_FORWARD(kavio_LlmTable, tokenize, KAVIO_ERROR_NOT_SUPPORTED, input, output);
}
int TableLlm::detokenize(const kavio_DetokenizeInput* input, kavio_DetokenizeOutput* output) {
    return KAVIO_FORWARD(kavio_LlmTable, detokenize, KAVIO_ERROR_NOT_SUPPORTED, input, output);
}
int TableLlm::chat(const kavio_ChatInput* input, kavio_ChatOutput* output) {
    return KAVIO_FORWARD(kavio_LlmTable, chat, KAVIO_ERROR_NOT_SUPPORTED, input, output);
}

int TableLlm::set_logit_bias(const kavio_LogitBiasInput* input) {
    return KAVIO_FORWARD(kavio_LlmTable, set_logit_bias, KAVIO_ERROR_NOT_SUPPORTED, input);
}
// The new sequence gets its own table and its own bridge, which must pass the same minimum size as
// a table from create_llm().
int TableLlm::create_sequence(LlmBackend** out) {
    return adopt_sequence<TableLlm>(table_, kMinLlmTableSize, out);
}

// VLM ------------------------------------------------------------------------

TableVlm::~TableVlm() {
    // As for the LLM bridge, the table goes with its bridge.
    if (table_->destroy != nullptr) table_->destroy(table_->context);
}

int TableVlm::create(const kavio_VlmCreateInput* input) {
    return KAVIO_FORWARD(kavio_VlmTable, create, KAVIO_ERROR_NOT_SUPPORTED, input);
}
int TableVlm::reset() { return KAVIO_FORWARD(kavio_VlmTable, reset, KAVIO_ERROR_NOT_SUPPORTED); }
int TableVlm::apply_chat_template(const kavio_VlmApplyChatTemplateInput* input,
                                  kavio_VlmApplyChatTemplateOutput* output) {
    // A missing template slot is reported as PARAMETER_NOT_SUPPORTED, like the LLM one.
    return KAVIO_FORWARD(kavio_VlmTable, apply_chat_template, KAVIO_ERROR_PARAMETER_NOT_SUPPORTED,
                         input, output);
}
int TableVlm::generate(const kavio_VlmGenerateInput* input, kavio_VlmGenerateOutput* output) {
    return KAVIO_FORWARD(kavio_VlmTable, generate, KAVIO_ERROR_NOT_SUPPORTED, input, output);
}
int TableVlm::get_capabilities(kavio_VlmCapabilities* caps) {
    // Falls back to the base class, which a fixed status from KAVIO_FORWARD could not do. There is
    // no size test, so the slot must lie within kMinVlmTableSize.
    if (table_->get_capabilities == nullptr) return VlmBackend::get_capabilities(caps);
    return table_->get_capabilities(table_->context, caps);
}
// As with the LLM, a missing slot leaves stats unwritten.
int TableVlm::get_runtime_stats(kavio_VlmRuntimeStats* stats) {
    return KAVIO_FORWARD(kavio_VlmTable, get_runtime_stats, KAVIO_ERROR_PARAMETER_NOT_SUPPORTED,
                         stats);
}
int TableVlm::chat(const kavio_ChatInput* input, kavio_ChatOutput* output) {
    return KAVIO_FORWARD(kavio_VlmTable, chat, KAVIO_ERROR_NOT_SUPPORTED, input, output);
}
int TableVlm::cancel() { return KAVIO_FORWARD(kavio_VlmTable, cancel, KAVIO_ERROR_NOT_SUPPORTED); }
int TableVlm::set_logit_bias(const kavio_LogitBiasInput* input) {
    return KAVIO_FORWARD(kavio_VlmTable, set_logit_bias, KAVIO_ERROR_NOT_SUPPORTED, input);
}
void TableVlm::set_progress(kavio_ProgressSource source, const void* handle) {
    forward_progress(table_, source, handle);
}
// On success *out is a new TableVlm with a table of its own; deleting one bridge does not destroy
// the other's table.
int TableVlm::create_sequence(VlmBackend** out) {
    return adopt_sequence<TableVlm>(table_, kMinVlmTableSize, out);
}

// Embedding ------------------------------------------------------------------

TableEmbedding::~TableEmbedding() {
    // The embedding table, too, is released here and nowhere else once it is wrapped.
    if (table_->destroy != nullptr) table_->destroy(table_->context);
}

int TableEmbedding::create(const kavio_EmbeddingCreateInput* input) {
    return KAVIO_FORWARD(kavio_EmbeddingTable, create, KAVIO_ERROR_NOT_SUPPORTED, input);
}
int TableEmbedding::encode(const kavio_EmbeddingEncodeInput* input,
                           kavio_EmbeddingEncodeOutput* output) {
    return KAVIO_FORWARD(kavio_EmbeddingTable, encode, KAVIO_ERROR_NOT_SUPPORTED, input, output);
}
// The fallback status leaves stats as the caller set it.
int TableEmbedding::get_runtime_stats(kavio_EmbeddingRuntimeStats* stats) {
    return KAVIO_FORWARD(kavio_EmbeddingTable, get_runtime_stats,
                         KAVIO_ERROR_PARAMETER_NOT_SUPPORTED, stats);
}
// Reranking has the PARAMETER_NOT_SUPPORTED fallback, while encode() and encode_text() use
// NOT_SUPPORTED.
int TableEmbedding::rerank(const kavio_EmbeddingRerankInput* input,
                           kavio_EmbeddingRerankOutput* output) {
    return KAVIO_FORWARD(kavio_EmbeddingTable, rerank, KAVIO_ERROR_PARAMETER_NOT_SUPPORTED, input,
                         output);
}
int TableEmbedding::cancel() {
    return KAVIO_FORWARD(kavio_EmbeddingTable, cancel, KAVIO_ERROR_NOT_SUPPORTED);
}
// Uses the same size-tested helper as the other two bridges, so a short table is skipped quietly.
void TableEmbedding::set_progress(kavio_ProgressSource source, const void* handle) {
    forward_progress(table_, source, handle);
}
int TableEmbedding::tokenize(const kavio_TokenizeInput* input, kavio_TokenizeOutput* output) {
    return KAVIO_FORWARD(kavio_EmbeddingTable, tokenize, KAVIO_ERROR_NOT_SUPPORTED, input, output);
}
// Fills the same output type as encode(), but through a separate slot; without that slot there is
// no detour through tokenize() and encode().
int TableEmbedding::encode_text(const kavio_EmbeddingEncodeTextInput* input,
                                kavio_EmbeddingEncodeOutput* output) {
    return KAVIO_FORWARD(kavio_EmbeddingTable, encode_text, KAVIO_ERROR_NOT_SUPPORTED, input,
                         output);
}

}  // namespace kavio::bridge
