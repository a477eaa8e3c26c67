// The embedding and reranking entry points.
#include <cstring>

#include "arguments.hpp"
#include "bridge_support.hpp"
#include "process_info.hpp"
#include "text_arguments.hpp"

using kavio::EmbeddingBackend;
using kavio::logging::record;
namespace bridge = kavio::bridge;

extern "C" {

KAVIO_API int32_t kavio_embedding_create(const kavio_EmbeddingCreateInput* input,
                                         kavio_Embedding** out_handle) {
    if (out_handle == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    *out_handle = nullptr;
    if (input == nullptr || !kavio::given(input->model_path) || !kavio::given(input->plugin_id) ||
        input->pooling > KAVIO_EMBEDDING_POOLING_LAST) {
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    KAVIO_TRACE("{}", record(input));
    return bridge::open_backend<EmbeddingBackend>("embedding.create", input, out_handle);
}

KAVIO_API int32_t kavio_embedding_destroy(kavio_Embedding* handle) {
    KAVIO_TRACE("embedding.destroy");
    return bridge::close_backend<EmbeddingBackend>("embedding.destroy", handle);
}

KAVIO_API int32_t kavio_embedding_encode(kavio_Embedding* handle,
                                         const kavio_EmbeddingEncodeInput* input,
                                         kavio_EmbeddingEncodeOutput* output) {
    if (output == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    std::memset(output, 0, sizeof(*output));
    if (input == nullptr || input->input_ids == nullptr || input->batch_size <= 0 ||
        input->seq_len <= 0) {
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    return bridge::with_backend<EmbeddingBackend>(
        "embedding.encode", handle, KAVIO_ERROR_EMBEDDING,
        [&](EmbeddingBackend& backend) { return backend.encode(input, output); });
}

KAVIO_API int32_t kavio_embedding_rerank(kavio_Embedding* handle,
                                         const kavio_EmbeddingRerankInput* input,
                                         kavio_EmbeddingRerankOutput* output) {
    if (output == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    std::memset(output, 0, sizeof(*output));
    if (input == nullptr || !kavio::given(input->query) || input->documents == nullptr ||
        input->document_count < 1) {
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    for (int32_t i = 0; i < input->document_count; ++i) {
        if (!kavio::given(input->documents[i])) return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    KAVIO_TRACE("embedding.rerank");
    return bridge::with_backend<EmbeddingBackend>(
        "embedding.rerank", handle, KAVIO_ERROR_EMBEDDING,
        [&](EmbeddingBackend& backend) { return backend.rerank(input, output); });
}

KAVIO_API int32_t kavio_embedding_tokenize(kavio_Embedding* handle,
                                           const kavio_TokenizeInput* input,
                                           kavio_TokenizeOutput* output) {
    if (output == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    std::memset(output, 0, sizeof(*output));
    if (input == nullptr || input->text == nullptr ||
        !kavio::tokenize_input_valid("embedding.tokenize", *input)) {
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    KAVIO_TRACE("{}", record(input));
    return bridge::with_backend<EmbeddingBackend>(
        "embedding.tokenize", handle, KAVIO_ERROR_TOKENIZE,
        [&](EmbeddingBackend& backend) { return backend.tokenize(input, output); });
}

KAVIO_API int32_t kavio_embedding_encode_text(kavio_Embedding* handle,
                                              const kavio_EmbeddingEncodeTextInput* input,
                                              kavio_EmbeddingEncodeOutput* output) {
    if (output == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    std::memset(output, 0, sizeof(*output));
    if (input == nullptr || input->texts == nullptr ||
        !kavio::encode_text_input_valid("embedding.encode_text", *input)) {
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    KAVIO_TRACE("{}", record(input));
    return bridge::with_backend<EmbeddingBackend>(
        "embedding.encode_text", handle, KAVIO_ERROR_EMBEDDING,
        [&](EmbeddingBackend& backend) { return backend.encode_text(input, output); });
}

KAVIO_API int32_t kavio_embedding_get_runtime_stats(kavio_Embedding* handle,
                                                    kavio_EmbeddingRuntimeStats* stats) {
    if (stats == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    stats->model_bytes = -1;
    stats->context_bytes = -1;
    stats->resident_bytes = 0;
    stats->device = nullptr;
    return bridge::with_backend<EmbeddingBackend>(
        "embedding.get_runtime_stats", handle, KAVIO_ERROR_UNKNOWN, [&](EmbeddingBackend& backend) {
            const int status = backend.get_runtime_stats(stats);
            stats->resident_bytes = kavio::resident_set_bytes();
            return status;
        });
}

}  // extern "C"
