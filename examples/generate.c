/* Streaming text generation through the kavio C interface.
 *
 *   generate MODEL.gguf [PROMPT] [MAX_TOKENS]
 *
 * Prints the generated text as it arrives, then a newline. */
#include <stdio.h>
#include <stdlib.h>

#include <kavio/kavio.h>

/* Called with each new piece of text (whole UTF-8 characters). Returning
 * false would stop the generation. */
static bool print_piece(const char* piece, void* user_data) {
    (void)user_data;
    fputs(piece, stdout);
    fflush(stdout);
    return true;
}

/* Every call returns a status; kavio_get_error_message names it and
 * kavio_last_error_message says what went wrong on this thread. */
static int fail(const char* what, int32_t status) {
    fprintf(stderr, "%s: %s %s\n", what, kavio_get_error_message(status), kavio_last_error_message());
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s MODEL.gguf [PROMPT] [MAX_TOKENS]\n", argv[0]);
        return 2;
    }
    /* Only warnings and errors from the runtime and llama.cpp. */
    kavio_log_level = KAVIO_LOG_WARN;

    /* Finds the plugins next to libkavio (here: llama_cpp/libkavio_plugin.so). */
    int32_t status = kavio_init();
    if (status != KAVIO_OK) return fail("kavio_init", status);

    kavio_LlmCreateInput create = {0}; /* zero = defaults */
    create.model_path = argv[1];
    create.plugin_id = "llama_cpp";
    kavio_LLM* llm = NULL;
    status = kavio_llm_create(&create, &llm);
    if (status != KAVIO_OK) return fail("kavio_llm_create", status);

    kavio_GenerationConfig config = {0};
    config.max_tokens = argc > 3 ? atoi(argv[3]) : 128;
    kavio_LlmGenerateInput input = {0};
    input.prompt = argc > 2 ? argv[2] : "Hello";
    input.config = &config; /* no sampler: greedy */
    input.on_token = print_piece;
    kavio_LlmGenerateOutput output;
    status = kavio_llm_generate(llm, &input, &output);
    if (status != KAVIO_OK) return fail("kavio_llm_generate", status);
    putchar('\n');

    /* The whole text comes back as well; texts from the library are freed
     * with kavio_free. */
    kavio_free(output.text);
    kavio_llm_destroy(llm);
    return kavio_deinit() == KAVIO_OK ? 0 : 1;
}
