/*
 * A plugin for the plugin-host tests. One source, many libraries: compile
 * definitions pick the id, the ABI version, which exports exist, the size of
 * each table and which of its slots are filled.
 *
 * Every table is allocated behind a small tag and its context is that tag, so
 * destroy can name what it releases. Opening a package and destroying any
 * table write one line "[test_plugin] <variant>: <event>" through
 * kavio_log_line; the tests count those lines through their log hook.
 *
 * Definitions (all optional):
 *   TP_VARIANT          name used in event lines (an identifier)
 *   TP_ID               plugin id (an identifier); TP_EMPTY_ID, TP_NULL_ID
 *   TP_ABI              value of kavio_plugin_abi_version (default 4)
 *   TP_NO_ABI_EXPORT, TP_NO_ID_EXPORT, TP_NO_OPEN_EXPORT
 *   TP_OPEN_NULL        kavio_plugin_open returns NULL
 *   TP_PACKAGE_SIZE     struct_size of the package table (default 72)
 *   TP_MODALITIES       modalities field (default 7)
 *   TP_NO_VERSION_SLOT, TP_VERSION_NULL, TP_NO_DEVICE_SLOT
 *   TP_NO_CREATE_SLOTS  the package offers no backend kind at all
 *   TP_CREATE_NULL      the create slots exist but return NULL
 *   TP_LLM_SIZE, TP_VLM_SIZE, TP_EMBEDDING_SIZE  backend struct_size values
 *   TP_HOLLOW           backend tables fill only create and destroy
 *   TP_NO_BACKEND_CREATE  backend tables leave create empty
 *   TP_NO_DESTROY       no table has a destroy slot (its memory leaks)
 *
 * The cancel and set_progress slots are always filled, so that a table whose
 * struct_size leaves them out shows that the runtime does not read them. They
 * report "<kind> cancel" and "<kind> set_progress <NULL|handle>"; LLM
 * generate reports PROMPT 3 of 3 to the host's hook, when there is one, with
 * the handle set_progress gave.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kavio/plugin.h"

#define TP_TEXT_(x) #x
#define TP_TEXT(x) TP_TEXT_(x)

#ifndef TP_VARIANT
#define TP_VARIANT unnamed
#endif
#ifndef TP_ID
#define TP_ID TP_VARIANT
#endif
#ifndef TP_ABI
#define TP_ABI KAVIO_PLUGIN_ABI_VERSION
#endif
#ifndef TP_PACKAGE_SIZE
#define TP_PACKAGE_SIZE 72
#endif
#ifndef TP_MODALITIES
#define TP_MODALITIES 7
#endif
#ifndef TP_LLM_SIZE
#define TP_LLM_SIZE 136
#endif
#ifndef TP_VLM_SIZE
#define TP_VLM_SIZE 104
#endif
#ifndef TP_EMBEDDING_SIZE
#define TP_EMBEDDING_SIZE 88
#endif

#define TP_EXPORT __attribute__((visibility("default")))
/* Which functions a variant uses depends on its definitions. */
#define TP_SLOT static __attribute__((unused))

static const char kVariant[] = TP_TEXT(TP_VARIANT);

TP_SLOT void report(const char* event) {
    char line[160];
    snprintf(line, sizeof line, "[test_plugin] %s: %s", kVariant, event);
    kavio_log_line(KAVIO_LOG_INFO, line);
}

/* Every table sits behind a tag naming its kind; the context is the tag. */
typedef struct Tag {
    const char* kind;
    kavio_ProgressSource source; /* from set_progress */
    const void* handle;
} Tag;

typedef struct PackageBox {
    Tag tag;
    kavio_PluginTable table;
} PackageBox;

TP_SLOT int32_t cancel_any(void* context) {
    char event[64];
    snprintf(event, sizeof event, "%s cancel", ((Tag*)context)->kind);
    report(event);
    return KAVIO_OK;
}

TP_SLOT void set_progress_any(void* context, kavio_ProgressSource source, const void* handle) {
    Tag* tag = (Tag*)context;
    tag->source = source;
    tag->handle = handle;
    char event[64];
    snprintf(event, sizeof event, "%s set_progress %s", tag->kind, handle == NULL ? "NULL" : "handle");
    report(event);
}

#ifndef TP_NO_DESTROY
TP_SLOT void destroy_any(void* context) {
    Tag* tag = (Tag*)context;
    char event[64];
    snprintf(event, sizeof event, "destroy %s", tag->kind);
    report(event);
    free(tag);
}
#define TP_DESTROY destroy_any
#else
#define TP_DESTROY NULL
#endif

/* The switches of the backend tables as constants, for the one factory below. */
#ifdef TP_CREATE_NULL
enum { kCreateReturnsNull = 1 };
#else
enum { kCreateReturnsNull = 0 };
#endif
#ifdef TP_NO_BACKEND_CREATE
enum { kFillCreate = 0 };
#else
enum { kFillCreate = 1 };
#endif
#ifdef TP_HOLLOW
enum { kFillOthers = 0 };
#else
enum { kFillOthers = 1 };
#endif

/* Defines create_<name>, the package slot that makes a backend table: NULL
 * under TP_CREATE_NULL; otherwise a table of struct_size `size` behind a tag
 * whose kind is "<name>", with destroy, with <name>_create unless
 * TP_NO_BACKEND_CREATE, with cancel and set_progress, and with the slots
 * fill_<name> sets unless TP_HOLLOW. */
#define TP_BACKEND_FACTORY(name, Table, size)                            \
    TP_SLOT Table* create_##name(void* c) {                              \
        (void)c;                                                         \
        if (kCreateReturnsNull) return NULL;                             \
        struct {                                                         \
            Tag tag;                                                     \
            Table table;                                                 \
        }* box = calloc(1, sizeof *box);                                 \
        if (box == NULL) return NULL;                                    \
        box->tag.kind = #name;                                           \
        box->table.struct_size = size;                                   \
        box->table.context = box;                                        \
        box->table.destroy = TP_DESTROY;                                 \
        box->table.cancel = cancel_any;                                  \
        box->table.set_progress = set_progress_any;                      \
        if (kFillCreate) box->table.create = name##_create;              \
        if (kFillOthers) fill_##name(&box->table);                       \
        return &box->table;                                              \
    }

TP_SLOT int32_t reset_any(void* c) {
    (void)c;
    return KAVIO_OK;
}

/* ---- LLM ---------------------------------------------------------------- */

TP_SLOT int32_t llm_create(void* c, const kavio_LlmCreateInput* in) {
    (void)c;
    /* A model path of "fail" stands for a model the backend cannot load. */
    if (in->model_path != NULL && strcmp(in->model_path, "fail") == 0) {
        return KAVIO_ERROR_INVALID_MODEL_FORMAT;
    }
    /* "fail explained": the same failure, explained as plugin.h asks: an
     * error line logged and its message offered as the reason. */
    if (in->model_path != NULL && strcmp(in->model_path, "fail explained") == 0) {
        const char* reason = "the file has no tensors";
        char line[160];
        snprintf(line, sizeof line, "[test_plugin] %s: %s", kVariant, reason);
        kavio_log_line(KAVIO_LOG_ERROR, line);
        kavio_note_error_line(reason);
        return KAVIO_ERROR_INVALID_MODEL_FORMAT;
    }
    return KAVIO_OK;
}
TP_SLOT int32_t llm_save(void* c, const kavio_KvCacheSaveInput* in, kavio_KvCacheSaveOutput* out) {
    (void)c, (void)in, (void)out;
    return KAVIO_OK;
}
TP_SLOT int32_t llm_load(void* c, const kavio_KvCacheLoadInput* in, kavio_KvCacheLoadOutput* out) {
    (void)c, (void)in, (void)out;
    return KAVIO_OK;
}
TP_SLOT int32_t llm_template(void* c, const kavio_LlmApplyChatTemplateInput* in,
                            kavio_LlmApplyChatTemplateOutput* out) {
    (void)c, (void)in;
    out->prompt = strdup("llm template");
    return KAVIO_OK;
}
TP_SLOT int32_t llm_generate(void* c, const kavio_LlmGenerateInput* in,
                            kavio_LlmGenerateOutput* out) {
    (void)in;
    Tag* tag = (Tag*)c;
    if (tag->source != NULL) {
        void* user_data = NULL;
        kavio_ProgressFn hook = tag->source(&user_data);
        if (hook != NULL) hook(user_data, KAVIO_PROGRESS_PROMPT, tag->handle, 3, 3);
    }
    out->text = strdup("llm text");
    out->generated_tokens = 2;
    out->finish_reason = "eos";
    return KAVIO_OK;
}
TP_SLOT int32_t llm_info(void* c, kavio_LlmModelInfo* info) {
    (void)c;
    info->vocab_size = 4242;
    return KAVIO_OK;
}
TP_SLOT int32_t llm_stats(void* c, kavio_LlmRuntimeStats* stats) {
    (void)c;
    stats->model_bytes = 111;
    return KAVIO_OK;
}
/* The text slots answer fixed results: ids {7, 8, 9} and the text "detok". */
TP_SLOT int32_t text_tokenize(void* c, const kavio_TokenizeInput* in, kavio_TokenizeOutput* out) {
    (void)c, (void)in;
    out->token_ids = (int32_t*)malloc(3 * sizeof(int32_t));
    if (out->token_ids == NULL) return KAVIO_ERROR_OUT_OF_MEMORY;
    out->token_ids[0] = 7;
    out->token_ids[1] = 8;
    out->token_ids[2] = 9;
    out->token_count = 3;
    return KAVIO_OK;
}
TP_SLOT int32_t llm_detokenize(void* c, const kavio_DetokenizeInput* in,
                              kavio_DetokenizeOutput* out) {
    (void)c, (void)in;
    out->text = strdup("detok");
    return out->text != NULL ? KAVIO_OK : KAVIO_ERROR_OUT_OF_MEMORY;
}

/* Both chat slots answer the content "<kind> chat" and 2 tokens in 1 ms of
 * decoding. */
TP_SLOT int32_t any_chat(void* c, const kavio_ChatInput* in, kavio_ChatOutput* out) {
    (void)in;
    char content[32];
    snprintf(content, sizeof content, "%s chat", ((Tag*)c)->kind);
    out->content = strdup(content);
    out->reasoning_content = strdup("");
    out->finish_reason = "tool_calls";
    out->generation.text = strdup("raw");
    out->generation.generated_tokens = 2;
    out->generation.decode_time_us = 1000;
    out->generation.finish_reason = "eos";
    return KAVIO_OK;
}

/* Logit biases are taken and forgotten. */
TP_SLOT int32_t logit_bias_any(void* c, const kavio_LogitBiasInput* in) {
    (void)c, (void)in;
    return KAVIO_OK;
}

TP_SLOT void fill_llm(kavio_LlmTable* t) {
    t->reset = reset_any;
    t->save_kv_cache = llm_save;
    t->load_kv_cache = llm_load;
    t->apply_chat_template = llm_template;
    t->generate = llm_generate;
    t->get_model_info = llm_info;
    t->get_runtime_stats = llm_stats;
    /* Filled even when struct_size leaves them out: the runtime must not read them. */
    t->tokenize = text_tokenize;
    t->detokenize = llm_detokenize;
    t->set_logit_bias = logit_bias_any;
    t->chat = any_chat;
}
TP_BACKEND_FACTORY(llm, kavio_LlmTable, TP_LLM_SIZE)

/* ---- VLM ---------------------------------------------------------------- */

TP_SLOT int32_t vlm_create(void* c, const kavio_VlmCreateInput* in) {
    (void)c, (void)in;
    return KAVIO_OK;
}
TP_SLOT int32_t vlm_template(void* c, const kavio_VlmApplyChatTemplateInput* in,
                            kavio_VlmApplyChatTemplateOutput* out) {
    (void)c, (void)in;
    out->prompt = strdup("vlm template");
    return KAVIO_OK;
}
TP_SLOT int32_t vlm_generate(void* c, const kavio_VlmGenerateInput* in,
                            kavio_VlmGenerateOutput* out) {
    (void)c, (void)in;
    out->text = strdup("vlm text");
    out->finish_reason = "eos";
    return KAVIO_OK;
}
TP_SLOT int32_t vlm_capabilities(void* c, kavio_VlmCapabilities* caps) {
    (void)c;
    caps->supports_vision = true;
    caps->supports_audio = true;
    return KAVIO_OK;
}
TP_SLOT int32_t vlm_stats(void* c, kavio_VlmRuntimeStats* stats) {
    (void)c;
    stats->model_bytes = 222;
    return KAVIO_OK;
}
TP_SLOT void fill_vlm(kavio_VlmTable* t) {
    t->reset = reset_any;
    t->apply_chat_template = vlm_template;
    t->generate = vlm_generate;
    t->get_capabilities = vlm_capabilities;
    /* Filled even when struct_size leaves them out: the runtime must not read them. */
    t->get_runtime_stats = vlm_stats;
    t->set_logit_bias = logit_bias_any;
    t->chat = any_chat;
}
TP_BACKEND_FACTORY(vlm, kavio_VlmTable, TP_VLM_SIZE)

/* ---- Embedding ---------------------------------------------------------- */

TP_SLOT int32_t embedding_create(void* c, const kavio_EmbeddingCreateInput* in) {
    (void)c, (void)in;
    return KAVIO_OK;
}
TP_SLOT int32_t embedding_encode(void* c, const kavio_EmbeddingEncodeInput* in,
                                kavio_EmbeddingEncodeOutput* out) {
    (void)c;
    out->embeddings = (float*)calloc((size_t)in->batch_size, sizeof(float));
    if (out->embeddings == NULL) return KAVIO_ERROR_OUT_OF_MEMORY;
    out->batch_size = in->batch_size;
    out->embedding_dim = 1;
    return KAVIO_OK;
}
TP_SLOT int32_t embedding_stats(void* c, kavio_EmbeddingRuntimeStats* stats) {
    (void)c;
    stats->model_bytes = 333;
    return KAVIO_OK;
}
TP_SLOT int32_t embedding_rerank(void* c, const kavio_EmbeddingRerankInput* in,
                                kavio_EmbeddingRerankOutput* out) {
    (void)c;
    out->scores = (float*)calloc((size_t)in->document_count, sizeof(float));
    if (out->scores == NULL) return KAVIO_ERROR_OUT_OF_MEMORY;
    out->scores[0] = 0.5f;
    out->score_count = in->document_count;
    return KAVIO_OK;
}
TP_SLOT int32_t embedding_encode_text(void* c, const kavio_EmbeddingEncodeTextInput* in,
                                     kavio_EmbeddingEncodeOutput* out) {
    (void)c;
    out->embeddings = (float*)calloc((size_t)in->text_count, sizeof(float));
    if (out->embeddings == NULL) return KAVIO_ERROR_OUT_OF_MEMORY;
    out->batch_size = in->text_count;
    out->embedding_dim = 1;
    return KAVIO_OK;
}

TP_SLOT void fill_embedding(kavio_EmbeddingTable* t) {
    t->encode = embedding_encode;
    t->get_runtime_stats = embedding_stats;
    t->rerank = embedding_rerank;
    t->tokenize = text_tokenize;
    t->encode_text = embedding_encode_text;
}
TP_BACKEND_FACTORY(embedding, kavio_EmbeddingTable, TP_EMBEDDING_SIZE)

/* ---- Package ------------------------------------------------------------ */

TP_SLOT const char* package_version(void* c) {
    (void)c;
#ifdef TP_VERSION_NULL
    return NULL;
#else
    return "version of " TP_TEXT(TP_VARIANT);
#endif
}

TP_SLOT int32_t package_devices(void* c, const kavio_GetDeviceListInput* in,
                               kavio_GetDeviceListOutput* out) {
    (void)c, (void)in;
    static const char* const kNames[] = {"CPU", "GPU0"};
    static const char* const kDescriptions[] = {"test processor", "test accelerator"};
    const char** names = (const char**)calloc(2, sizeof(char*));
    const char** descriptions = (const char**)calloc(2, sizeof(char*));
    if (names == NULL || descriptions == NULL) {
        free(names);
        free(descriptions);
        return KAVIO_ERROR_OUT_OF_MEMORY;
    }
    for (int i = 0; i < 2; ++i) {
        names[i] = kNames[i];
        descriptions[i] = kDescriptions[i];
    }
    out->device_names = names;
    out->device_descriptions = descriptions;
    out->device_count = 2;
    return KAVIO_OK;
}

#ifndef TP_NO_ABI_EXPORT
TP_EXPORT int32_t kavio_plugin_abi_version(void) { return TP_ABI; }
#endif

#ifndef TP_NO_ID_EXPORT
TP_EXPORT const char* kavio_plugin_id(void) {
#if defined(TP_NULL_ID)
    return NULL;
#elif defined(TP_EMPTY_ID)
    return "";
#else
    return TP_TEXT(TP_ID);
#endif
}
#endif

#ifndef TP_NO_OPEN_EXPORT
TP_EXPORT kavio_PluginTable* kavio_plugin_open(void) {
    report("open");
#ifdef TP_OPEN_NULL
    return NULL;
#else
    PackageBox* box = (PackageBox*)calloc(1, sizeof *box);
    if (box == NULL) return NULL;
    box->tag.kind = "package";
    kavio_PluginTable* t = &box->table;
    t->struct_size = TP_PACKAGE_SIZE;
    t->context = box;
    t->destroy = TP_DESTROY;
    t->modalities = TP_MODALITIES;
#ifndef TP_NO_VERSION_SLOT
    t->version = package_version;
#endif
#ifndef TP_NO_DEVICE_SLOT
    t->get_device_list = package_devices;
#endif
#ifndef TP_NO_CREATE_SLOTS
    t->create_llm = create_llm;
    t->create_vlm = create_vlm;
    t->create_embedding = create_embedding;
#endif
    return t;
#endif
}
#endif
