/*
 * Builds a plugin from bare C function tables, with no backend class behind them. Opening it
 * yields a plugin table whose three factories each allocate a model table. The slots they assign
 * all run the same script reader, which returns success or throws the scripted fault straight
 * through the C function pointer. A shared counter follows the model tables from creation to
 * destroy, but leaves out the plugin table itself.
 */
#include "raw_table_plugin.hpp"

#include <atomic>
#include <new>
#include <stdexcept>

#include "scripted_plugin.hpp"

namespace kavio_test {
namespace {

std::atomic<int> g_alive{0};

// The scripted status codes are ignored here: only the fault matters, and without one the result
// is success.
int32_t follow_script() {
    switch (script().fault) {
        case Fault::none:
            return KAVIO_OK;
        case Fault::runtime_error:
            throw std::runtime_error("boom");
        case Fault::bad_alloc:
            throw std::bad_alloc();
        case Fault::non_standard:
            throw 42;
    }
    return KAVIO_OK;
}

template <typename Table>
Table* new_table() {
    // Value initialisation leaves the slots that a factory does not assign null.
    auto* table = new Table{};
    table->struct_size = sizeof(Table);
    // The destroy slot is a captureless lambda, so the table's own address has to travel through
    // context for it to know what to delete.
    table->context = table;
    table->destroy = [](void* context) {
        delete static_cast<Table*>(context);
        --g_alive;
    };
    ++g_alive;
    return table;
}

kavio_LlmTable* create_llm(void*) {
    auto* t = new_table<kavio_LlmTable>();
    t->create = [](void*, const kavio_LlmCreateInput*) { return follow_script(); };
    t->reset = [](void*) { return follow_script(); };
    t->generate = [](void*, const kavio_LlmGenerateInput*, kavio_LlmGenerateOutput*) {
        return follow_script();
    };
    return t;
}

kavio_VlmTable* create_vlm(void*) {
    auto* t = new_table<kavio_VlmTable>();
    t->create = [](void*, const kavio_VlmCreateInput*) { return follow_script(); };
    t->generate = [](void*, const kavio_VlmGenerateInput*, kavio_VlmGenerateOutput*) {
        return follow_script();
    };
    return t;
}

kavio_EmbeddingTable* create_embedding(void*) {
    auto* t = new_table<kavio_EmbeddingTable>();
    t->create = [](void*, const kavio_EmbeddingCreateInput*) { return follow_script(); };
    t->encode = [](void*, const kavio_EmbeddingEncodeInput*, kavio_EmbeddingEncodeOutput*) {
        return follow_script();
    };
    t->rerank = [](void*, const kavio_EmbeddingRerankInput*, kavio_EmbeddingRerankOutput*) {
        return follow_script();
    };
    return t;
}

}  // namespace

const char* raw_table_id() { return kRawTablePlugin; }

kavio_PluginTable* raw_table_open() {
    auto* t = new kavio_PluginTable{};
    t->struct_size = sizeof(kavio_PluginTable);
    t->context = t;
    t->create_llm = &create_llm;
    t->create_vlm = &create_vlm;
    t->create_embedding = &create_embedding;
    t->destroy = [](void* context) { delete static_cast<kavio_PluginTable*>(context); };
    t->modalities = KAVIO_MODALITY_LLM | KAVIO_MODALITY_VLM | KAVIO_MODALITY_EMBEDDING;
    return t;
}

int raw_tables_alive() { return g_alive; }

}  // namespace kavio_test
