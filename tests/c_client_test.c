/* The public headers as a C11 client sees them: every record and table has
 * the agreed layout, and the entry points that need no plugin answer. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "kavio/kavio.h"
#include "kavio/plugin.h"

/* Counts failed checks across all functions; main turns it into the exit status. */
static int failures = 0;

/* The do/while wrapper makes the macro one statement that takes a semicolon, so it also works in
   an unbraced if. A failed check prints its own text and goes on, so one run shows all mismatches. */
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

/* The offsets are literal byte positions for 8-byte pointers. They are written out instead of
   computed so that a changed header cannot move the expectation along with it. */
#define AT(type, field, offset) CHECK(offsetof(type, field) == (offset))

/* Inserting, reordering or resizing a field shifts the ones after it, and a client built against
   the earlier layout would then read the wrong bytes. Where a size is checked as well, growth at
   the end is caught too. */
static void check_llm_records(void) {
    AT(kavio_ChatMessage, content, 8);
    CHECK(sizeof(kavio_ChatMessage) == 16);

    AT(kavio_LlmCreateInput, model_path, 0);
    AT(kavio_LlmCreateInput, reserved0, 8);
    AT(kavio_LlmCreateInput, n_ctx, 16);
    AT(kavio_LlmCreateInput, n_threads, 20);
    AT(kavio_LlmCreateInput, n_threads_batch, 24);
    AT(kavio_LlmCreateInput, n_batch, 28);
    AT(kavio_LlmCreateInput, n_ubatch, 32);
    AT(kavio_LlmCreateInput, n_seq_max, 36);
    AT(kavio_LlmCreateInput, n_gpu_layers, 40);
    /* The seven 4-byte numbers fill bytes 16 to 44; the next pointer needs an 8-byte boundary and
       so starts at 48. */
    AT(kavio_LlmCreateInput, chat_template_path, 48);
    AT(kavio_LlmCreateInput, chat_template, 56);
    AT(kavio_LlmCreateInput, reserved1, 64);
    AT(kavio_LlmCreateInput, plugin_id, 72);
    AT(kavio_LlmCreateInput, device, 80);
    CHECK(sizeof(kavio_LlmCreateInput) == 88);

    AT(kavio_SamplerConfig, temperature, 0);
    AT(kavio_SamplerConfig, top_p, 4);
    AT(kavio_SamplerConfig, top_k, 8);
    AT(kavio_SamplerConfig, min_p, 12);
    AT(kavio_SamplerConfig, repetition_penalty, 16);
    AT(kavio_SamplerConfig, presence_penalty, 20);
    AT(kavio_SamplerConfig, frequency_penalty, 24);
    AT(kavio_SamplerConfig, seed, 28);
    AT(kavio_SamplerConfig, grammar_path, 32);
    AT(kavio_SamplerConfig, grammar, 40);
    AT(kavio_SamplerConfig, json_mode, 48);
    /* The pointer goes to the next 8-byte boundary after json_mode, which leaves padding between
       them. */
    AT(kavio_SamplerConfig, json_schema, 56);

    AT(kavio_GenerationConfig, max_tokens, 0);
    AT(kavio_GenerationConfig, stop_sequences, 8);
    AT(kavio_GenerationConfig, stop_count, 16);
    AT(kavio_GenerationConfig, n_past, 20);
    AT(kavio_GenerationConfig, sampler, 24);
    AT(kavio_GenerationConfig, image_paths, 32);
    AT(kavio_GenerationConfig, image_count, 40);
    /* Fills the 4 bytes between image_count, which ends at 44, and the pointer at 48. reserved1
       does the same from 60 to 64, so these gaps are named fields and not silent padding. */
    AT(kavio_GenerationConfig, reserved0, 44);
    AT(kavio_GenerationConfig, audio_paths, 48);
    AT(kavio_GenerationConfig, audio_count, 56);
    AT(kavio_GenerationConfig, reserved1, 60);
    AT(kavio_GenerationConfig, n_keep, 64);

    AT(kavio_LlmGenerateInput, prompt, 0);
    AT(kavio_LlmGenerateInput, config, 8);
    AT(kavio_LlmGenerateInput, on_token, 16);
    AT(kavio_LlmGenerateInput, user_data, 24);
    AT(kavio_LlmGenerateInput, tokens, 32);
    AT(kavio_LlmGenerateInput, token_count, 40);
    /* token_count ends at 44, and the record is rounded up to 48 to keep its pointers aligned in
       an array. */
    CHECK(sizeof(kavio_LlmGenerateInput) == 48);

    /* Eleven fields stand 8 bytes apart, from 0 to 80, which gives 88. The size matters elsewhere
       too, because the chat output holds a generation record of 88 bytes. */
    AT(kavio_LlmGenerateOutput, text, 0);
    AT(kavio_LlmGenerateOutput, time_to_first_token_us, 8);
    AT(kavio_LlmGenerateOutput, prompt_time_us, 16);
    AT(kavio_LlmGenerateOutput, decode_time_us, 24);
    AT(kavio_LlmGenerateOutput, prompt_tokens, 32);
    AT(kavio_LlmGenerateOutput, generated_tokens, 40);
    AT(kavio_LlmGenerateOutput, decode_steps, 48);
    AT(kavio_LlmGenerateOutput, prompt_tokens_per_second, 56);
    AT(kavio_LlmGenerateOutput, decode_tokens_per_second, 64);
    AT(kavio_LlmGenerateOutput, mean_step_us, 72);
    AT(kavio_LlmGenerateOutput, finish_reason, 80);
    CHECK(sizeof(kavio_LlmGenerateOutput) == 88);

    AT(kavio_LlmApplyChatTemplateInput, messages, 0);
    AT(kavio_LlmApplyChatTemplateInput, message_count, 8);
    AT(kavio_LlmApplyChatTemplateInput, tools, 16);
    /* reserved takes the single byte at 24, which puts add_generation_prompt at 25; without it the
       flag would move down by one. */
    AT(kavio_LlmApplyChatTemplateInput, reserved, 24);
    AT(kavio_LlmApplyChatTemplateInput, add_generation_prompt, 25);
    AT(kavio_LlmApplyChatTemplateOutput, prompt, 0);
    AT(kavio_KvCacheSaveInput, path, 0);
    AT(kavio_KvCacheLoadInput, path, 0);
    CHECK(sizeof(kavio_KvCacheSaveOutput) == 8 && sizeof(kavio_KvCacheLoadOutput) == 8);

    AT(kavio_LlmModelInfo, vocab_size, 0);
    AT(kavio_LlmModelInfo, bos_token, 4);
    AT(kavio_LlmModelInfo, add_bos, 8);
    AT(kavio_LlmModelInfo, reserved, 12);
    CHECK(sizeof(kavio_LlmModelInfo) == 16);

    AT(kavio_LlmRuntimeStats, model_bytes, 0);
    AT(kavio_LlmRuntimeStats, context_bytes, 8);
    AT(kavio_LlmRuntimeStats, spare_metric, 16);
    AT(kavio_LlmRuntimeStats, resident_bytes, 24);
    AT(kavio_LlmRuntimeStats, device, 32);
    CHECK(sizeof(kavio_LlmRuntimeStats) == 40);
}

static void check_text_records(void) {
    /* The two tokenize flags are separate bits, so both together give 0x3. The detokenize flag
       reuses 0x1, which means a flag has a meaning only for its own call. */
    CHECK(KAVIO_TOKENIZE_ADD_SPECIAL == 0x1u && KAVIO_TOKENIZE_PARSE_SPECIAL == 0x2u);
    CHECK(KAVIO_DETOKENIZE_RENDER_SPECIAL == 0x1u);
    AT(kavio_TokenizeInput, text, 0);
    AT(kavio_TokenizeInput, flags, 8);
    /* flags ends at 12, and 4 bytes of tail padding bring the record to 16. */
    CHECK(sizeof(kavio_TokenizeInput) == 16);
    AT(kavio_TokenizeOutput, token_ids, 0);
    AT(kavio_TokenizeOutput, token_count, 8);
    CHECK(sizeof(kavio_TokenizeOutput) == 16);
    AT(kavio_DetokenizeInput, token_ids, 0);
    AT(kavio_DetokenizeInput, token_count, 8);
    /* The count and the flags share the 8 bytes after the pointer, so this record has no padding:
       8 + 4 + 4 = 16. */
    AT(kavio_DetokenizeInput, flags, 12);
    CHECK(sizeof(kavio_DetokenizeInput) == 16);
    AT(kavio_DetokenizeOutput, text, 0);
    CHECK(sizeof(kavio_DetokenizeOutput) == 8);
    AT(kavio_LogitBias, token, 0);
    AT(kavio_LogitBias, bias, 4);
    /* With no padding, the entries of a bias array lie exactly 8 bytes apart. */
    CHECK(sizeof(kavio_LogitBias) == 8);
    AT(kavio_LogitBiasInput, entries, 0);
    AT(kavio_LogitBiasInput, count, 8);
    CHECK(sizeof(kavio_LogitBiasInput) == 16);
    AT(kavio_EmbeddingEncodeTextInput, texts, 0);
    AT(kavio_EmbeddingEncodeTextInput, text_count, 8);
    CHECK(sizeof(kavio_EmbeddingEncodeTextInput) == 16);
}

static void check_embedding_records(void) {
    AT(kavio_EmbeddingCreateInput, model_path, 0);
    AT(kavio_EmbeddingCreateInput, plugin_id, 8);
    AT(kavio_EmbeddingCreateInput, device, 16);
    AT(kavio_EmbeddingCreateInput, pooling, 24);
    AT(kavio_EmbeddingCreateInput, normalize, 28);
    AT(kavio_EmbeddingCreateInput, output_name, 32);
    /* sizeof does not evaluate its operand, so nothing is read through the null pointer. The check
       pins pooling to 4 bytes, which lets normalize follow directly at 28. */
    CHECK(sizeof(((kavio_EmbeddingCreateInput*)0)->pooling) == 4);

    AT(kavio_EmbeddingEncodeInput, input_ids, 0);
    AT(kavio_EmbeddingEncodeInput, attention_mask, 8);
    AT(kavio_EmbeddingEncodeInput, reserved, 16);
    AT(kavio_EmbeddingEncodeInput, batch_size, 24);
    /* The two 4-byte sizes sit side by side after three 8-byte slots: 24 + 4 = 28. */
    AT(kavio_EmbeddingEncodeInput, seq_len, 28);

    AT(kavio_EmbeddingEncodeOutput, embeddings, 0);
    AT(kavio_EmbeddingEncodeOutput, batch_size, 8);
    AT(kavio_EmbeddingEncodeOutput, embedding_dim, 12);
    CHECK(sizeof(kavio_EmbeddingEncodeOutput) == 16);

    AT(kavio_EmbeddingRerankInput, query, 0);
    AT(kavio_EmbeddingRerankInput, documents, 8);
    AT(kavio_EmbeddingRerankInput, document_count, 16);
    AT(kavio_EmbeddingRerankOutput, scores, 0);
    AT(kavio_EmbeddingRerankOutput, score_count, 8);
    CHECK(sizeof(kavio_EmbeddingRerankOutput) == 16);

    /* resident_bytes is at 16 here but at 24 in the LLM record, which has spare_metric in between.
       The two stats records can't stand in for each other. */
    AT(kavio_EmbeddingRuntimeStats, model_bytes, 0);
    AT(kavio_EmbeddingRuntimeStats, context_bytes, 8);
    AT(kavio_EmbeddingRuntimeStats, resident_bytes, 16);
    AT(kavio_EmbeddingRuntimeStats, device, 24);
    CHECK(sizeof(kavio_EmbeddingRuntimeStats) == 32);
}

/* The checked fields of the create record lie where the LLM's do, with mmproj_path in the slot
   that is reserved0 there. n_ctx at 16 and n_gpu_layers at 40 leave room for the same five 4-byte
   numbers between them. */
static void check_vlm_records(void) {
    AT(kavio_VlmCreateInput, model_path, 0);
    AT(kavio_VlmCreateInput, mmproj_path, 8);
    AT(kavio_VlmCreateInput, n_ctx, 16);
    AT(kavio_VlmCreateInput, n_gpu_layers, 40);
    AT(kavio_VlmCreateInput, chat_template_path, 48);
    AT(kavio_VlmCreateInput, chat_template, 56);
    AT(kavio_VlmCreateInput, reserved, 64);
    AT(kavio_VlmCreateInput, plugin_id, 72);
    AT(kavio_VlmCreateInput, device, 80);
    CHECK(sizeof(kavio_VlmCreateInput) == 88);

    AT(kavio_VlmGenerateInput, prompt, 0);
    AT(kavio_VlmGenerateInput, config, 8);
    AT(kavio_VlmGenerateInput, on_token, 16);
    AT(kavio_VlmGenerateInput, user_data, 24);
    /* Ends after user_data: this record lacks the tokens and token_count that bring the LLM's to
       48 bytes. */
    CHECK(sizeof(kavio_VlmGenerateInput) == 32);

    AT(kavio_VlmGenerateOutput, text, 0);
    AT(kavio_VlmGenerateOutput, prompt_tokens, 32);
    AT(kavio_VlmGenerateOutput, decode_steps, 48);
    AT(kavio_VlmGenerateOutput, mean_step_us, 72);
    AT(kavio_VlmGenerateOutput, finish_reason, 80);
    CHECK(sizeof(kavio_VlmGenerateOutput) == 88);

    AT(kavio_VlmContentPart, type, 0);
    AT(kavio_VlmContentPart, value, 8);
    CHECK(sizeof(kavio_VlmContentPart) == 16);
    AT(kavio_VlmChatMessage, role, 0);
    AT(kavio_VlmChatMessage, contents, 8);
    /* The count is a full 8 bytes, so the record ends at 24 without padding. */
    AT(kavio_VlmChatMessage, content_count, 16);
    CHECK(sizeof(kavio_VlmChatMessage) == 24);

    AT(kavio_VlmApplyChatTemplateInput, messages, 0);
    AT(kavio_VlmApplyChatTemplateInput, message_count, 8);
    AT(kavio_VlmApplyChatTemplateInput, tools, 16);
    AT(kavio_VlmApplyChatTemplateInput, reserved, 24);
    /* Byte 25 holds grounding here but add_generation_prompt in the LLM record, so the two inputs
       are not interchangeable although their first fields match. */
    AT(kavio_VlmApplyChatTemplateInput, grounding, 25);
    AT(kavio_VlmApplyChatTemplateOutput, prompt, 0);

    AT(kavio_VlmCapabilities, supports_vision, 0);
    AT(kavio_VlmCapabilities, supports_audio, 1);
    /* Two one-byte flags and nothing wider, so the record needs no padding at all. */
    CHECK(sizeof(kavio_VlmCapabilities) == 2);

    AT(kavio_VlmRuntimeStats, resident_bytes, 24);
    AT(kavio_VlmRuntimeStats, device, 32);
    CHECK(sizeof(kavio_VlmRuntimeStats) == 40);
}

static void check_plugin_records(void) {
    AT(kavio_GetDeviceListInput, plugin_id, 0);
    AT(kavio_GetDeviceListOutput, device_names, 0);
    AT(kavio_GetDeviceListOutput, device_descriptions, 8);
    AT(kavio_GetDeviceListOutput, device_count, 16);
    AT(kavio_PluginList, plugin_ids, 0);
    AT(kavio_PluginList, plugin_count, 8);
    AT(kavio_ResolveDeviceInput, plugin_id, 0);
    AT(kavio_ResolveDeviceInput, alias, 8);
    AT(kavio_ResolveDeviceInput, n_gpu_layers, 16);
    AT(kavio_ResolveDeviceOutput, device, 0);
    AT(kavio_ResolveDeviceOutput, n_gpu_layers, 8);
    AT(kavio_ResolveDeviceOutput, note, 16);
    /* C lets the compiler choose the size of an enum, so the width that crosses the library
       boundary is pinned to 4 bytes, the same as the int32_t returned by the entry points. */
    CHECK(sizeof(kavio_Status) == 4 && sizeof(kavio_LogLevel) == 4);
}

/* The tables are how the runtime and a plugin find each other's functions, by position alone. An
   entry put in the middle would make a plugin built earlier answer the wrong call, so new entries
   have to go at the end, where the size check then needs raising. */
static void check_tables(void) {
    AT(kavio_PluginTable, struct_size, 0);
    AT(kavio_PluginTable, context, 8);
    AT(kavio_PluginTable, version, 16);
    AT(kavio_PluginTable, get_device_list, 24);
    AT(kavio_PluginTable, create_llm, 32);
    AT(kavio_PluginTable, create_vlm, 40);
    AT(kavio_PluginTable, create_embedding, 48);
    AT(kavio_PluginTable, destroy, 56);
    AT(kavio_PluginTable, modalities, 64);
    /* Nine 8-byte slots, from struct_size at 0 to modalities at 64, give 72. */
    CHECK(sizeof(kavio_PluginTable) == 72);

    AT(kavio_LlmTable, create, 16);
    AT(kavio_LlmTable, reset, 24);
    AT(kavio_LlmTable, save_kv_cache, 32);
    AT(kavio_LlmTable, load_kv_cache, 40);
    AT(kavio_LlmTable, apply_chat_template, 48);
    AT(kavio_LlmTable, generate, 56);
    AT(kavio_LlmTable, get_model_info, 64);
    AT(kavio_LlmTable, get_runtime_stats, 72);
    AT(kavio_LlmTable, destroy, 80);
    AT(kavio_LlmTable, cancel, 88);
    AT(kavio_LlmTable, set_progress, 96);
    AT(kavio_LlmTable, tokenize, 104);
    AT(kavio_LlmTable, detokenize, 112);
    AT(kavio_LlmTable, set_logit_bias, 120);
    AT(kavio_LlmTable, chat, 128);
    AT(kavio_LlmTable, create_sequence, 136);
    /* Sixteen entries follow the first 16 bytes: 16 + 16 * 8 = 144. A seventeenth would make it
       152. */
    CHECK(sizeof(kavio_LlmTable) == 144);

    /* The same operation can have another position in this table: generate is at 40 here and at 56
       for the LLM. Twelve entries after the first 16 bytes give 112. */
    AT(kavio_VlmTable, create, 16);
    AT(kavio_VlmTable, reset, 24);
    AT(kavio_VlmTable, apply_chat_template, 32);
    AT(kavio_VlmTable, generate, 40);
    AT(kavio_VlmTable, get_capabilities, 48);
    AT(kavio_VlmTable, destroy, 56);
    AT(kavio_VlmTable, get_runtime_stats, 64);
    AT(kavio_VlmTable, cancel, 72);
    AT(kavio_VlmTable, set_progress, 80);
    AT(kavio_VlmTable, set_logit_bias, 88);
    AT(kavio_VlmTable, chat, 96);
    AT(kavio_VlmTable, create_sequence, 104);
    CHECK(sizeof(kavio_VlmTable) == 112);

    AT(kavio_EmbeddingTable, create, 16);
    AT(kavio_EmbeddingTable, encode, 24);
    AT(kavio_EmbeddingTable, get_runtime_stats, 32);
    AT(kavio_EmbeddingTable, destroy, 40);
    AT(kavio_EmbeddingTable, rerank, 48);
    AT(kavio_EmbeddingTable, cancel, 56);
    AT(kavio_EmbeddingTable, set_progress, 64);
    AT(kavio_EmbeddingTable, tokenize, 72);
    AT(kavio_EmbeddingTable, encode_text, 80);
    /* Nine entries after the first 16 bytes: 16 + 9 * 8 = 88. */
    CHECK(sizeof(kavio_EmbeddingTable) == 88);
}

static void check_chat_records(void) {
    CHECK(KAVIO_REASONING_SEPARATE == 0 && KAVIO_REASONING_INLINE == 1 && KAVIO_REASONING_DISABLED == 2);
    /* check_calls relies on this limit as well, using one more than it as a value to be refused. */
    CHECK(KAVIO_MAX_TOP_LOGPROBS == 20);
    AT(kavio_TokenLogprob, text, 0);
    AT(kavio_TokenLogprob, bytes, 8);
    AT(kavio_TokenLogprob, byte_count, 16);
    AT(kavio_TokenLogprob, token, 20);
    AT(kavio_TokenLogprob, logprob, 24);
    CHECK(sizeof(kavio_TokenLogprob) == 32);
    AT(kavio_TokenLogprobs, chosen, 0);
    /* chosen is stored inside the record and not behind a pointer, so top starts right after its
       32 bytes. */
    AT(kavio_TokenLogprobs, top, 32);
    AT(kavio_TokenLogprobs, top_count, 40);
    CHECK(sizeof(kavio_TokenLogprobs) == 48);
    AT(kavio_ChatToolCall, id, 0);
    AT(kavio_ChatToolCall, name, 8);
    AT(kavio_ChatToolCall, arguments, 16);
    CHECK(sizeof(kavio_ChatToolCall) == 24);
    AT(kavio_ChatDelta, content, 0);
    AT(kavio_ChatDelta, reasoning_content, 8);
    AT(kavio_ChatDelta, tool_call_id, 16);
    AT(kavio_ChatDelta, tool_name, 24);
    AT(kavio_ChatDelta, tool_arguments, 32);
    AT(kavio_ChatDelta, tool_call_index, 40);
    /* The 4-byte index and count share one 8-byte slot, which puts the logprobs pointer at 48
       without a gap. */
    AT(kavio_ChatDelta, logprob_count, 44);
    AT(kavio_ChatDelta, logprobs, 48);
    CHECK(sizeof(kavio_ChatDelta) == 56);
    AT(kavio_ChatInput, messages, 0);
    AT(kavio_ChatInput, prompt, 8);
    AT(kavio_ChatInput, tools, 16);
    AT(kavio_ChatInput, tool_choice, 24);
    AT(kavio_ChatInput, config, 32);
    AT(kavio_ChatInput, on_delta, 40);
    AT(kavio_ChatInput, user_data, 48);
    AT(kavio_ChatInput, reasoning, 56);
    AT(kavio_ChatInput, top_logprobs, 60);
    AT(kavio_ChatInput, parallel_tool_calls, 64);
    AT(kavio_ChatInput, logprobs, 65);
    /* The two one-byte flags end at 66, and the record is rounded up to 72. */
    CHECK(sizeof(kavio_ChatInput) == 72);
    AT(kavio_ChatOutput, content, 0);
    AT(kavio_ChatOutput, reasoning_content, 8);
    AT(kavio_ChatOutput, tool_calls, 16);
    AT(kavio_ChatOutput, tool_call_count, 24);
    AT(kavio_ChatOutput, logprob_count, 28);
    AT(kavio_ChatOutput, logprobs, 32);
    AT(kavio_ChatOutput, finish_reason, 40);
    /* The generation record is stored in place. Its 88 bytes after offset 48 give the 136 below,
       so growing that record also changes this one. */
    AT(kavio_ChatOutput, generation, 48);
    CHECK(sizeof(kavio_ChatOutput) == 136);
}

/* A callback with the agreed signature, used only to be registered and removed again. The casts to
   void keep the unused parameters from raising warnings. */
static bool on_progress(void* user_data, int32_t kind, const void* handle, int64_t done,
                        int64_t total) {
    (void)user_data, (void)kind, (void)handle, (void)done, (void)total;
    return true;
}

/* The order matters: the checks for an empty last error have to run before the first call that
   fails. Most calls below pass a NULL handle, so they show what is answered, and what is written
   to the output, without any model. */
static void check_calls(void) {
    CHECK(strcmp(kavio_version(), "v0.0.0") == 0);
    CHECK(strcmp(kavio_get_error_message(KAVIO_ERROR_INVALID_PLUGIN), "Invalid plugin") == 0);
    CHECK(strcmp(kavio_last_error_message(), "") == 0);
    kavio_free(NULL);
    /* Raises the threshold so that the INFO line below is dropped. */
    kavio_log_level = KAVIO_LOG_ERROR;
    /* The plugin services: a line below the threshold and a reason offered
     * outside any call are both dropped. */
    kavio_log_line(KAVIO_LOG_INFO, "[c_client_test] not shown");
    /* The level passes the threshold, so here it is the NULL text that has to be tolerated. */
    kavio_log_line(KAVIO_LOG_ERROR, NULL);
    kavio_note_error_line("no call runs");
    /* Still empty: neither the logged lines nor the offered reason may become the last error when
       no call is running. */
    CHECK(strcmp(kavio_last_error_message(), "") == 0);

    kavio_ResolveDeviceInput in = {"llama_cpp", "npu", 3};
    kavio_ResolveDeviceOutput out;
    CHECK(kavio_resolve_device(&in, &out) == KAVIO_OK);
    /* The "npu" alias gives no device name and keeps the 3 layers it was given, with a note that
       explains the outcome. */
    CHECK(out.device == NULL && out.n_gpu_layers == 3 && out.note != NULL);
    /* The note belongs to the caller and is given back through kavio_free. */
    kavio_free(out.note);

    /* A made-up non-NULL value, never dereferenced. Finding NULL afterwards proves that the
       refused create wrote to the handle. */
    kavio_LLM* handle = (kavio_LLM*)1;
    CHECK(kavio_llm_create(NULL, &handle) == KAVIO_ERROR_INVALID_ARGUMENT);
    CHECK(handle == NULL);
    CHECK(kavio_llm_reset(NULL) == KAVIO_ERROR_NOT_INITIALIZED);
    /* The message is the call's name, a colon and the reason, so the name given inside the entry
       point is part of what clients see. */
    CHECK(strcmp(kavio_last_error_message(), "llm.reset: handle is NULL") == 0);

    CHECK(kavio_llm_cancel(NULL) == KAVIO_ERROR_NOT_INITIALIZED);
    CHECK(kavio_vlm_cancel(NULL) == KAVIO_ERROR_NOT_INITIALIZED);
    CHECK(kavio_embedding_cancel(NULL) == KAVIO_ERROR_NOT_INITIALIZED);
    CHECK(kavio_set_progress(on_progress, NULL) == KAVIO_OK);
    /* Passing NULL removes the callback again, so none stays registered for the calls that follow. */
    CHECK(kavio_set_progress(NULL, NULL) == KAVIO_OK);
    CHECK(KAVIO_PROGRESS_MODEL_LOAD == 1 && KAVIO_PROGRESS_PROMPT == 2 &&
          KAVIO_PROGRESS_EMBEDDING == 3 && sizeof(kavio_ProgressKind) == 4);
    kavio_TokenizeInput tokenize = {"hello", KAVIO_TOKENIZE_ADD_SPECIAL};
    kavio_TokenizeOutput tokens;
    /* Non-zero filler, so the zeros checked below must come from the call. */
    memset(&tokens, 0xAB, sizeof tokens);
    CHECK(kavio_llm_tokenize(NULL, &tokenize, &tokens) == KAVIO_ERROR_NOT_INITIALIZED);
    /* The output is cleared although the handle is NULL, which means that the argument checks with
       their preset run before the handle is judged. */
    CHECK(tokens.token_ids == NULL && tokens.token_count == 0);
    const int32_t ids[1] = {1};
    kavio_DetokenizeInput detokenize = {ids, 1, 0};
    kavio_DetokenizeOutput text = {(char*)1};
    CHECK(kavio_llm_detokenize(NULL, &detokenize, &text) == KAVIO_ERROR_NOT_INITIALIZED);
    /* The made-up pointer has been replaced by NULL, so the caller may free the field whatever the
       call returned. */
    CHECK(text.text == NULL);
    CHECK(kavio_embedding_tokenize(NULL, &tokenize, &tokens) == KAVIO_ERROR_NOT_INITIALIZED);
    const char* const texts[1] = {""};
    kavio_EmbeddingEncodeTextInput encode = {texts, 1};
    kavio_EmbeddingEncodeOutput vectors;
    CHECK(kavio_embedding_encode_text(NULL, &encode, &vectors) == KAVIO_ERROR_NOT_INITIALIZED);
    CHECK(vectors.embeddings == NULL && vectors.batch_size == 0);
    const kavio_LogitBias ban = {1, -100.0f};
    kavio_LogitBiasInput bias = {&ban, 1};
    CHECK(kavio_llm_set_logit_bias(NULL, &bias) == KAVIO_ERROR_NOT_INITIALIZED);
    CHECK(kavio_vlm_set_logit_bias(NULL, &bias) == KAVIO_ERROR_NOT_INITIALIZED);
    /* With both the handle and the input NULL, the argument error wins over the missing handle. */
    CHECK(kavio_llm_set_logit_bias(NULL, NULL) == KAVIO_ERROR_INVALID_ARGUMENT);
    kavio_ChatInput chat;
    /* Zeroing the whole record gives NULL pointers and cleared flags, so only the fields a check
       is about need to be set. */
    memset(&chat, 0, sizeof chat);
    chat.messages = "[]";
    kavio_ChatOutput answer;
    memset(&answer, 0xAB, sizeof answer);
    CHECK(kavio_llm_chat(NULL, &chat, &answer) == KAVIO_ERROR_NOT_INITIALIZED);
    /* generation.text lies deep in the nested record, so this shows that the clearing goes beyond
       the leading fields. */
    CHECK(answer.content == NULL && answer.generation.text == NULL);
    /* 20 + 1 = 21 is just past the limit. The handle is NULL too, so the error code shows that the
       range is checked first. */
    chat.top_logprobs = KAVIO_MAX_TOP_LOGPROBS + 1;
    CHECK(kavio_vlm_chat(NULL, &chat, &answer) == KAVIO_ERROR_INVALID_ARGUMENT);
    kavio_LLM* sequence = (kavio_LLM*)1;
    CHECK(kavio_llm_create_sequence(NULL, &sequence) == KAVIO_ERROR_NOT_INITIALIZED);
    CHECK(sequence == NULL);
    /* Without a place for the new handle the call is refused as a bad argument, before the missing
       base is reported. */
    CHECK(kavio_llm_create_sequence(NULL, NULL) == KAVIO_ERROR_INVALID_ARGUMENT);
    kavio_VLM* vlm_sequence = (kavio_VLM*)1;
    CHECK(kavio_vlm_create_sequence(NULL, &vlm_sequence) == KAVIO_ERROR_NOT_INITIALIZED);
    CHECK(vlm_sequence == NULL);
    CHECK(kavio_vlm_create_sequence(NULL, NULL) == KAVIO_ERROR_INVALID_ARGUMENT);
}

int main(void) {
    check_llm_records();
    check_text_records();
    check_embedding_records();
    check_vlm_records();
    check_plugin_records();
    check_tables();
    check_chat_records();
    check_calls();
    /* All groups have run by now, so the total covers the whole program. The non-zero exit status
       is what tells a test runner about a failure. */
    if (failures != 0) {
        fprintf(stderr, "%d layout or call check(s) failed\n", failures);
        return 1;
    }
    puts("C client checks passed");
    return 0;
}
