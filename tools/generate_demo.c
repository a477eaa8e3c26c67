/* Generates text from a model through the C interface, streaming it to the
 * terminal:  generate_demo MODEL [PROMPT] [MAX_TOKENS] */
#include <stdio.h>
#include <stdlib.h>

#include "kavio/kavio.h"

/* Returning true lets generation go on; every piece does so, which leaves the token limit and the
   model to end the run. */
static bool print_piece(const char* piece, void* user_data) {
    (void)user_data;
    fputs(piece, stdout);
    /* Without the flush, stdout's buffer would hold short pieces back and the text would appear in
       bursts. */
    fflush(stdout);
    return true;
}

/* Returns the exit code 1, so main can report a failed step and leave in one statement. */
static int fail(const char* what, int32_t status) {
    fprintf(stderr, "%s failed: %s (%s)\n", what, kavio_get_error_message(status),
            kavio_last_error_message());
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s MODEL [PROMPT] [MAX_TOKENS]\n", argv[0]);
        return 2;
    }
    kavio_log_level = KAVIO_LOG_WARN;
    int32_t status = kavio_init();
    if (status != KAVIO_OK) return fail("kavio_init", status);

    kavio_LlmCreateInput create = {0};
    create.model_path = argv[1];
    create.plugin_id = "llama_cpp";
    kavio_LLM* llm = NULL;
    status = kavio_llm_create(&create, &llm);
    if (status != KAVIO_OK) return fail("kavio_llm_create", status);

    kavio_GenerationConfig config = {0};
    /* The arguments are positional, so a limit needs a prompt before it: "generate_demo m.gguf Hi
       16" has argc 4 and takes 16 from argv[3]. */
    config.max_tokens = argc > 3 ? atoi(argv[3]) : 64;
    kavio_LlmGenerateInput input = {0};
    input.prompt = argc > 2 ? argv[2] : "Hello";
    input.config = &config;
    input.on_token = print_piece;
    kavio_LlmGenerateOutput output;
    status = kavio_llm_generate(llm, &input, &output);
    if (status != KAVIO_OK) return fail("kavio_llm_generate", status);
    printf("\n");
    /* The figures go to stderr, so redirected stdout holds the generated text alone. */
    fprintf(stderr, "[%lld prompt tokens at %.1f tok/s, %lld generated at %.1f tok/s, finish: %s]\n",
            (long long)output.prompt_tokens, output.prompt_tokens_per_second,
            (long long)output.generated_tokens, output.decode_tokens_per_second,
            output.finish_reason);
    /* Release runs from the inside out: the text, the model handle, then the runtime. */
    kavio_free(output.text);
    kavio_llm_destroy(llm);
    return kavio_deinit() == KAVIO_OK ? 0 : 1;
}
