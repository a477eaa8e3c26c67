/* A chat that continues across runs: each run adds one exchange.
 *
 *   chat_session MODEL.gguf SESSION_DIR MESSAGE
 *
 * SESSION_DIR keeps the conversation (messages.txt) and the model's KV cache
 * (kv.bin). Each run renders the whole conversation with the model's chat
 * template; the cache restored from the previous run already holds everything
 * up to the last answer, so only the new message is evaluated. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kavio/kavio.h>

enum { kMaxMessages = 64 };

typedef struct Conversation {
    kavio_ChatMessage messages[kMaxMessages];
    int count;
} Conversation;

static char* copy_text(const char* text, size_t length) {
    char* copy = malloc(length + 1);
    if (copy != NULL) {
        memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

static void add_message(Conversation* c, const char* role, const char* content) {
    if (c->count == kMaxMessages) return;
    c->messages[c->count].role = copy_text(role, strlen(role));
    c->messages[c->count].content = copy_text(content, strlen(content));
    c->count++;
}

static void free_conversation(Conversation* c) {
    for (int i = 0; i < c->count; ++i) {
        free((char*)c->messages[i].role);
        free((char*)c->messages[i].content);
    }
    c->count = 0;
}

/* messages.txt holds one record per message: "ROLE LENGTH\n" then LENGTH
 * bytes of content and a newline. */
static void load_conversation(const char* path, Conversation* c) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) return; /* first run */
    char role[32];
    size_t length;
    while (c->count < kMaxMessages && fscanf(f, "%31s %zu", role, &length) == 2 && fgetc(f) == '\n') {
        char* content = malloc(length + 1);
        if (content == NULL || fread(content, 1, length, f) != length) {
            free(content);
            break;
        }
        content[length] = '\0';
        add_message(c, role, content);
        free(content);
        fgetc(f);
    }
    fclose(f);
}

static int save_conversation(const char* path, const Conversation* c) {
    FILE* f = fopen(path, "wb");
    if (f == NULL) return -1;
    for (int i = 0; i < c->count; ++i) {
        fprintf(f, "%s %zu\n%s\n", c->messages[i].role, strlen(c->messages[i].content), c->messages[i].content);
    }
    return fclose(f);
}

static bool print_piece(const char* piece, void* user_data) {
    (void)user_data;
    fputs(piece, stdout);
    fflush(stdout);
    return true;
}

static int fail(const char* what, int32_t status) {
    fprintf(stderr, "%s: %s %s\n", what, kavio_get_error_message(status), kavio_last_error_message());
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s MODEL.gguf SESSION_DIR MESSAGE\n", argv[0]);
        return 2;
    }
    char messages_path[4096];
    char cache_path[4096];
    snprintf(messages_path, sizeof messages_path, "%s/messages.txt", argv[2]);
    snprintf(cache_path, sizeof cache_path, "%s/kv.bin", argv[2]);

    kavio_log_level = KAVIO_LOG_WARN;
    int32_t status = kavio_init();
    if (status != KAVIO_OK) return fail("kavio_init", status);
    kavio_LlmCreateInput create = {0};
    create.model_path = argv[1];
    create.plugin_id = "llama_cpp";
    kavio_LLM* llm = NULL;
    status = kavio_llm_create(&create, &llm);
    if (status != KAVIO_OK) return fail("kavio_llm_create", status);

    /* Pick up where the last run stopped: the messages and the cache. */
    Conversation conversation = {0};
    load_conversation(messages_path, &conversation);
    if (conversation.count > 0) {
        kavio_KvCacheLoadInput load = {cache_path};
        status = kavio_llm_load_kv_cache(llm, &load, NULL);
        /* Without a usable cache the run still works, only slower. */
        printf("[resumed %d messages, KV cache %s]\n", conversation.count, status == KAVIO_OK ? "loaded" : "not loaded");
    }
    add_message(&conversation, "user", argv[3]);

    /* The whole conversation, with an open assistant turn at the end. */
    kavio_LlmApplyChatTemplateInput chat = {0};
    chat.messages = conversation.messages;
    chat.message_count = conversation.count;
    chat.add_generation_prompt = true;
    kavio_LlmApplyChatTemplateOutput rendered;
    status = kavio_llm_apply_chat_template(llm, &chat, &rendered);
    if (status != KAVIO_OK) return fail("kavio_llm_apply_chat_template", status);

    kavio_GenerationConfig config = {0};
    config.max_tokens = 256;
    kavio_LlmGenerateInput input = {0};
    input.prompt = rendered.prompt;
    input.config = &config;
    input.on_token = print_piece;
    kavio_LlmGenerateOutput output;
    status = kavio_llm_generate(llm, &input, &output);
    kavio_free(rendered.prompt);
    if (status != KAVIO_OK) return fail("kavio_llm_generate", status);
    putchar('\n');
    add_message(&conversation, "assistant", output.text);
    kavio_free(output.text);

    /* Keep the cache (prompt and answer) and the messages for the next run. */
    kavio_KvCacheSaveInput save = {cache_path};
    status = kavio_llm_save_kv_cache(llm, &save, NULL);
    if (status != KAVIO_OK) return fail("kavio_llm_save_kv_cache", status);
    if (save_conversation(messages_path, &conversation) != 0) {
        fprintf(stderr, "cannot write %s\n", messages_path);
        return 1;
    }
    free_conversation(&conversation);
    kavio_llm_destroy(llm);
    return kavio_deinit() == KAVIO_OK ? 0 : 1;
}
