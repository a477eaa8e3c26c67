/* Embeddings and reranking through the kavio C interface.
 *
 *   embed_rerank EMBED_MODEL.gguf "IDS" "IDS" RERANK_MODEL.gguf QUERY DOC [DOC...]
 *
 * Encodes two rows of token ids (space-separated, in the embedding model's
 * vocabulary) into unit vectors and prints their cosine similarity, then
 * scores the documents against the query with a cross-encoder. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kavio/kavio.h>

static int fail(const char* what, int32_t status) {
    fprintf(stderr, "%s: %s %s\n", what, kavio_get_error_message(status), kavio_last_error_message());
    return 1;
}

/* Parses "101 104 102" into row `row` of a batch x width matrix; returns the
 * number of ids. The mask marks real ids with 1 and padding with 0. */
static int parse_row(const char* text, int64_t* ids, int64_t* mask, int width) {
    int n = 0;
    char* end = NULL;
    for (long long id = strtoll(text, &end, 10); end != text && n < width; id = strtoll(text, &end, 10)) {
        ids[n] = id;
        mask[n] = 1;
        ++n;
        text = end;
    }
    return n;
}

enum { kMaxIds = 64 };

static int embed(const char* model, const char* row_a, const char* row_b) {
    kavio_EmbeddingCreateInput create = {0};
    create.model_path = model;
    create.plugin_id = "llama_cpp";
    create.normalize = true; /* unit vectors: the dot product is the cosine */
    kavio_Embedding* handle = NULL;
    int32_t status = kavio_embedding_create(&create, &handle);
    if (status != KAVIO_OK) return fail("kavio_embedding_create", status);

    /* Two rows in one batch; the shorter one is padded and masked. */
    int64_t ids[2 * kMaxIds] = {0};
    int64_t mask[2 * kMaxIds] = {0};
    if (parse_row(row_a, ids, mask, kMaxIds) == 0 || parse_row(row_b, ids + kMaxIds, mask + kMaxIds, kMaxIds) == 0) {
        fprintf(stderr, "rows need at least one token id\n");
        kavio_embedding_destroy(handle);
        return 2;
    }
    kavio_EmbeddingEncodeInput input = {0};
    input.input_ids = ids;
    input.attention_mask = mask;
    input.batch_size = 2;
    input.seq_len = kMaxIds;
    kavio_EmbeddingEncodeOutput output;
    status = kavio_embedding_encode(handle, &input, &output);
    if (status != KAVIO_OK) {
        fail("kavio_embedding_encode", status);
        kavio_embedding_destroy(handle);
        return 1;
    }

    double cosine = 0.0;
    for (int32_t i = 0; i < output.embedding_dim; ++i) {
        cosine += (double)output.embeddings[i] * output.embeddings[output.embedding_dim + i];
    }
    printf("embedding dimension: %d\ncosine similarity: %.4f\n", (int)output.embedding_dim, cosine);
    kavio_free(output.embeddings);
    kavio_embedding_destroy(handle);
    return 0;
}

static int rerank(const char* model, const char* query, const char* const* documents, int count) {
    kavio_EmbeddingCreateInput create = {0};
    create.model_path = model;
    create.plugin_id = "llama_cpp";
    kavio_Embedding* handle = NULL;
    int32_t status = kavio_embedding_create(&create, &handle);
    if (status != KAVIO_OK) return fail("kavio_embedding_create", status);

    kavio_EmbeddingRerankInput input = {query, documents, count};
    kavio_EmbeddingRerankOutput output;
    status = kavio_embedding_rerank(handle, &input, &output);
    if (status != KAVIO_OK) {
        fail("kavio_embedding_rerank", status);
        kavio_embedding_destroy(handle);
        return 1;
    }
    /* Raw scores in document order: higher means more relevant. */
    for (int32_t i = 0; i < output.score_count; ++i) printf("score %+.4f  %s\n", output.scores[i], documents[i]);
    kavio_free(output.scores);
    kavio_embedding_destroy(handle);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 7) {
        fprintf(stderr, "usage: %s EMBED_MODEL \"IDS\" \"IDS\" RERANK_MODEL QUERY DOC [DOC...]\n", argv[0]);
        return 2;
    }
    kavio_log_level = KAVIO_LOG_WARN;
    int32_t status = kavio_init();
    if (status != KAVIO_OK) return fail("kavio_init", status);
    int result = embed(argv[1], argv[2], argv[3]);
    if (result == 0) result = rerank(argv[4], argv[5], (const char* const*)(argv + 6), argc - 6);
    if (kavio_deinit() != KAVIO_OK && result == 0) result = 1;
    return result;
}
