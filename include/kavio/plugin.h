/*
 * The plugin contract of kavio: the three functions a plugin library exports
 * and the C function tables it hands out.
 *
 * Every table starts with struct_size (the bytes of the public layout the
 * plugin filled in) and context (passed back unchanged as the first argument
 * of every slot). The plugin allocates every table and everything behind its
 * context; the runtime calls each accepted table's destroy exactly once and
 * never frees table memory itself. A table's memory always extends at least
 * through its destroy slot. Slots never throw; they return 0 or a negative
 * kavio_Status (KAVIO_ERROR_OUT_OF_MEMORY for allocation failures,
 * KAVIO_ERROR_UNKNOWN for anything else). Output texts and arrays come from
 * the C heap and are released by the host with kavio_free.
 */
#ifndef KAVIO_PLUGIN_H
#define KAVIO_PLUGIN_H

#include "kavio/kavio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The only ABI version the runtime accepts. */
#define KAVIO_PLUGIN_ABI_VERSION 4

/* Bits of the modalities field: the model kinds a plugin offers. */
#define KAVIO_MODALITY_LLM 0x1u
#define KAVIO_MODALITY_VLM 0x2u
#define KAVIO_MODALITY_EMBEDDING 0x4u

struct kavio_LlmTable;
struct kavio_VlmTable;
struct kavio_EmbeddingTable;

/* Where a backend finds the host's progress hook: returns the hook installed
 * now (NULL when none) and puts its user_data into *user_data. Cheap but not
 * free: a backend asks once at the start of each long operation, never per
 * step. Callable from any thread. */
typedef kavio_ProgressFn (*kavio_ProgressSource)(void** user_data);

/* Package table: one per opened package. Public layout 72 bytes; accepted
 * from 64 bytes (modalities is read only when struct_size >= 68). */
typedef struct kavio_PluginTable {
    uint64_t struct_size;
    void* context;
    /* Version text owned by the package; NULL slot or result = "unknown". */
    const char* (*version)(void* context);
    /* Fills out (arrays calloc'd by the plugin); NULL slot = empty list. */
    int32_t (*get_device_list)(void* context, const kavio_GetDeviceListInput* in,
                               kavio_GetDeviceListOutput* out);
    /* New backend tables, or NULL when the kind is not offered or cannot be
     * made. */
    struct kavio_LlmTable* (*create_llm)(void* context);
    struct kavio_VlmTable* (*create_vlm)(void* context);
    struct kavio_EmbeddingTable* (*create_embedding)(void* context);
    /* Releases the package and the table. */
    void (*destroy)(void* context);
    uint32_t modalities; /* KAVIO_MODALITY_* bits */
} kavio_PluginTable;

/* The cancel and set_progress slots of the backend tables (from the sizes
 * named at each table), read only when struct_size covers them; a table
 * without them cannot be cancelled (the host answers
 * KAVIO_ERROR_NOT_SUPPORTED) and reports no progress:
 *  - cancel: stops the call running on this table from another thread, as
 *    kavio_llm_cancel describes, and forgets a cancel when no call runs. It
 *    must not block or wait for the running call; the host calls it while the
 *    table is alive, concurrently with any other slot except destroy.
 *  - set_progress: where to find the host's progress hook and the handle to
 *    report with it. The host calls it before create (handle NULL) and again
 *    once the handle is issued, never concurrently with other slots. */

/* The chat slots of the LLM and VLM tables (kavio_llm_chat, kavio_vlm_chat):
 * the output is zeroed by the host; the plugin calls on_delta (when set) on
 * the calling thread with whole UTF-8 characters and fills the output as
 * kavio.h describes; the host derives generation's rate fields. */

/* LLM backend table: 144 bytes, accepted from 88 bytes (cancel and
 * set_progress are read only when struct_size >= 104, tokenize only when
 * >= 112, detokenize only when >= 120, set_logit_bias only when >= 128,
 * chat only when >= 136, create_sequence only when >= 144; a smaller table
 * gives KAVIO_ERROR_NOT_SUPPORTED for those calls).
 * create_sequence: a new table on a sequence of this table's context
 * (kavio_llm_create_sequence), already created, put into *out; the host calls
 * it inside a call on this table and owns the new table as one from
 * create_llm. */
typedef struct kavio_LlmTable {
    uint64_t struct_size;
    void* context;
    int32_t (*create)(void* context, const kavio_LlmCreateInput* input);
    int32_t (*reset)(void* context);
    int32_t (*save_kv_cache)(void* context, const kavio_KvCacheSaveInput* input,
                             kavio_KvCacheSaveOutput* output);
    int32_t (*load_kv_cache)(void* context, const kavio_KvCacheLoadInput* input,
                             kavio_KvCacheLoadOutput* output);
    int32_t (*apply_chat_template)(void* context, const kavio_LlmApplyChatTemplateInput* input,
                                   kavio_LlmApplyChatTemplateOutput* output);
    int32_t (*generate)(void* context, const kavio_LlmGenerateInput* input,
                        kavio_LlmGenerateOutput* output);
    int32_t (*get_model_info)(void* context, kavio_LlmModelInfo* info);
    int32_t (*get_runtime_stats)(void* context, kavio_LlmRuntimeStats* stats);
    void (*destroy)(void* context);
    int32_t (*cancel)(void* context);
    void (*set_progress)(void* context, kavio_ProgressSource source, const void* handle);
    int32_t (*tokenize)(void* context, const kavio_TokenizeInput* input,
                        kavio_TokenizeOutput* output);
    int32_t (*detokenize)(void* context, const kavio_DetokenizeInput* input,
                          kavio_DetokenizeOutput* output);
    int32_t (*set_logit_bias)(void* context, const kavio_LogitBiasInput* input);
    int32_t (*chat)(void* context, const kavio_ChatInput* input, kavio_ChatOutput* output);
    int32_t (*create_sequence)(void* context, struct kavio_LlmTable** out);
} kavio_LlmTable;

/* VLM backend table: 112 bytes, accepted from 64 bytes (get_runtime_stats is
 * read only when struct_size >= 72, cancel and set_progress when >= 88,
 * set_logit_bias when >= 96, chat when >= 104, create_sequence when >= 112;
 * a smaller table gives KAVIO_ERROR_NOT_SUPPORTED for those calls).
 * create_sequence: as the LLM table's, for kavio_vlm_create_sequence. */
typedef struct kavio_VlmTable {
    uint64_t struct_size;
    void* context;
    int32_t (*create)(void* context, const kavio_VlmCreateInput* input);
    int32_t (*reset)(void* context);
    int32_t (*apply_chat_template)(void* context, const kavio_VlmApplyChatTemplateInput* input,
                                   kavio_VlmApplyChatTemplateOutput* output);
    int32_t (*generate)(void* context, const kavio_VlmGenerateInput* input,
                        kavio_VlmGenerateOutput* output);
    int32_t (*get_capabilities)(void* context, kavio_VlmCapabilities* caps);
    void (*destroy)(void* context);
    int32_t (*get_runtime_stats)(void* context, kavio_VlmRuntimeStats* stats);
    int32_t (*cancel)(void* context);
    void (*set_progress)(void* context, kavio_ProgressSource source, const void* handle);
    int32_t (*set_logit_bias)(void* context, const kavio_LogitBiasInput* input);
    int32_t (*chat)(void* context, const kavio_ChatInput* input, kavio_ChatOutput* output);
    int32_t (*create_sequence)(void* context, struct kavio_VlmTable** out);
} kavio_VlmTable;

/* Embedding backend table: 88 bytes, accepted from 48 bytes (rerank is read
 * only when struct_size >= 56, cancel and set_progress when >= 72, tokenize
 * only when >= 80, encode_text only when >= 88; a smaller table gives
 * KAVIO_ERROR_PARAMETER_NOT_SUPPORTED for rerank and KAVIO_ERROR_NOT_SUPPORTED
 * for the others). */
typedef struct kavio_EmbeddingTable {
    uint64_t struct_size;
    void* context;
    int32_t (*create)(void* context, const kavio_EmbeddingCreateInput* input);
    int32_t (*encode)(void* context, const kavio_EmbeddingEncodeInput* input,
                      kavio_EmbeddingEncodeOutput* output);
    int32_t (*get_runtime_stats)(void* context, kavio_EmbeddingRuntimeStats* stats);
    void (*destroy)(void* context);
    int32_t (*rerank)(void* context, const kavio_EmbeddingRerankInput* input,
                      kavio_EmbeddingRerankOutput* output);
    int32_t (*cancel)(void* context);
    void (*set_progress)(void* context, kavio_ProgressSource source, const void* handle);
    int32_t (*tokenize)(void* context, const kavio_TokenizeInput* input,
                        kavio_TokenizeOutput* output);
    int32_t (*encode_text)(void* context, const kavio_EmbeddingEncodeTextInput* input,
                           kavio_EmbeddingEncodeOutput* output);
} kavio_EmbeddingTable;

/* The three exports of a plugin library (C linkage, default visibility). */
typedef int32_t (*kavio_PluginAbiVersionFn)(void);
typedef const char* (*kavio_PluginIdFn)(void);
typedef kavio_PluginTable* (*kavio_PluginOpenFn)(void);

/* Returns KAVIO_PLUGIN_ABI_VERSION as the plugin was built. */
int32_t kavio_plugin_abi_version(void);
/* Returns the plugin id, a non-empty static text such as "llama_cpp". */
const char* kavio_plugin_id(void);
/* Returns a new, independent package table, or NULL on failure. */
kavio_PluginTable* kavio_plugin_open(void);

/* What libkavio offers its plugins for logging and for explaining a failure
 * (exported by libkavio, which a plugin links). A plugin written in C++ may
 * use the KAVIO_LOG macros of kavio/logging.hpp, which call both. */

/* Hands one finished log line to the host's hook (kavio_log) when level
 * passes the threshold kavio_log_level; does nothing when the hook is NULL or
 * line is NULL. line is read only during the call. By convention a line
 * starts with "[file:line:function] ". Callable from any thread, also when no
 * entry point runs on it. */
KAVIO_API void kavio_log_line(kavio_LogLevel level, const char* line);

/* Offers the reason of a failure: message, a sentence without the
 * "[file:line:function]" head, is kept by the entry point running on the
 * calling thread if it is the first offered during that call. When the call
 * then fails without a text of its own, its last error text becomes
 * "<entry point>: <message>" (cut at 8192 bytes on a UTF-8 character
 * boundary); a call that succeeds ignores it. Ignored when no entry point
 * runs on the calling thread (a thread the plugin started, say), and when
 * message is NULL. Never fails, callable from any thread. A plugin offers the
 * message of each error-level line it logs. */
KAVIO_API void kavio_note_error_line(const char* message);

#ifdef __cplusplus
}
#endif

#endif /* KAVIO_PLUGIN_H */
