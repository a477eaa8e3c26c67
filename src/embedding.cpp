// The embedding and reranking entry points.
#include <cstring>

#include "arguments.hpp"
#include "bridge_support.hpp"
#include "stats_calls.hpp"
#include "text_arguments.hpp"

using kavio::EmbeddingBackend;
using kavio::refuse;
using kavio::logging::record;
namespace bridge = kavio::bridge;

extern "C" {

KAVIO_API int32_t kavio_embedding_create(const kavio_EmbeddingCreateInput* input,
                                         kavio_Embedding** out_handle) {
    // Traced before the checks run, so record receives input exactly as passed, NULL included.
    KAVIO_TRACE("{}", record(input));
    return bridge::open_backend<EmbeddingBackend>("embedding.create", input, out_handle, [&] {
        // Checked ahead of input so that the handle can be set to NULL before anything else is
        // refused. A caller that ignores the error code then holds NULL, not an old handle value.
        if (out_handle == nullptr) return refuse("out_handle is NULL");
        *out_handle = nullptr;
        if (input == nullptr) return refuse("input is NULL");
        if (!kavio::given(input->model_path)) return refuse("model_path is not given");
        if (!kavio::given(input->plugin_id)) return refuse("plugin_id is not given");
        // The message spells the range out, so a new pooling value that moves
        // KAVIO_EMBEDDING_POOLING_LAST needs this text changed with it.
        if (input->pooling > KAVIO_EMBEDDING_POOLING_LAST) return refuse("pooling is not 0..3");
        return int{KAVIO_OK};
    });
}

KAVIO_API int32_t kavio_embedding_destroy(kavio_Embedding* handle) {
    KAVIO_TRACE("embedding.destroy");
    return bridge::close_backend<EmbeddingBackend>("embedding.destroy", handle);
}

KAVIO_API int32_t kavio_embedding_encode(kavio_Embedding* handle,
                                         const kavio_EmbeddingEncodeInput* input,
                                         kavio_EmbeddingEncodeOutput* output) {
    return bridge::with_backend<EmbeddingBackend>(
        "embedding.encode", handle, KAVIO_ERROR_EMBEDDING,
        [&] {
            if (output == nullptr) return refuse("output is NULL");
            // Zeroed as soon as output is known to exist, so later refusals leave it empty.
            // Earlier contents are overwritten, not freed: results of a previous call must be
            // released before the same struct is passed again.
            std::memset(output, 0, sizeof(*output));
            if (input == nullptr) return refuse("input is NULL");
            if (input->input_ids == nullptr) return refuse("input_ids is NULL");
            // Zero is refused along with negative values, so an empty batch is an error and not an
            // empty result. The caller answers for input_ids being large enough for both
            // dimensions.
            if (input->batch_size <= 0 || input->seq_len <= 0) {
                return refuse("batch_size and seq_len must be >= 1");
            }
            // The braces turn the constant into an int, because every return in a lambda with a
            // deduced type must have the same type as refuse.
            return int{KAVIO_OK};
        },
        [&](EmbeddingBackend& backend) { return backend.encode(input, output); });
}

KAVIO_API int32_t kavio_embedding_rerank(kavio_Embedding* handle,
                                         const kavio_EmbeddingRerankInput* input,
                                         kavio_EmbeddingRerankOutput* output) {
    KAVIO_TRACE("embedding.rerank");
    return bridge::with_backend<EmbeddingBackend>(
        "embedding.rerank", handle, KAVIO_ERROR_EMBEDDING,
        [&] {
            if (output == nullptr) return refuse("output is NULL");
            std::memset(output, 0, sizeof(*output));
            if (input == nullptr) return refuse("input is NULL");
            if (!kavio::given(input->query)) return refuse("query is not given");
            // Has to come before the loop below, which indexes documents without checking the
            // array pointer again.
            if (input->documents == nullptr || input->document_count < 1) {
                return refuse("documents is NULL or document_count below 1");
            }
            // One missing document refuses the whole request: with three documents and the second
            // not given, the loop stops at i = 1 and no partial ranking is made.
            for (int32_t i = 0; i < input->document_count; ++i) {
                if (!kavio::given(input->documents[i])) return refuse("a document is not given");
            }
            return int{KAVIO_OK};
        },
        [&](EmbeddingBackend& backend) { return backend.rerank(input, output); });
}

KAVIO_API int32_t kavio_embedding_tokenize(kavio_Embedding* handle,
                                           const kavio_TokenizeInput* input,
                                           kavio_TokenizeOutput* output) {
    KAVIO_TRACE("{}", record(input));
    // The argument checks are delegated to tokenize_checks, which also receives output; this entry
    // point does not zero it itself. Failures are reported under KAVIO_ERROR_TOKENIZE here, unlike
    // the other embedding calls.
    return bridge::with_backend<EmbeddingBackend>(
        "embedding.tokenize", handle, KAVIO_ERROR_TOKENIZE,
        [&] { return kavio::tokenize_checks("embedding.tokenize", input, output); },
        [&](EmbeddingBackend& backend) { return backend.tokenize(input, output); });
}

// Fills the same output struct as kavio_embedding_encode, but starts from texts instead of token
// ids.
KAVIO_API int32_t kavio_embedding_encode_text(kavio_Embedding* handle,
                                              const kavio_EmbeddingEncodeTextInput* input,
                                              kavio_EmbeddingEncodeOutput* output) {
    KAVIO_TRACE("{}", record(input));
    return bridge::with_backend<EmbeddingBackend>(
        "embedding.encode_text", handle, KAVIO_ERROR_EMBEDDING,
        [&] {
            if (output == nullptr) return refuse("output is NULL");
            std::memset(output, 0, sizeof(*output));
            // Must precede the validation at the end, which dereferences input to pass it by
            // reference.
            if (input == nullptr) return refuse("input is NULL");
            if (input->texts == nullptr) return refuse("texts is NULL");
            // The helper answers only yes or no, so its result is mapped to a status code here.
            return kavio::encode_text_input_valid("embedding.encode_text", *input)
                       ? int{KAVIO_OK}
                       : int{KAVIO_ERROR_INVALID_ARGUMENT};
        },
        [&](EmbeddingBackend& backend) { return backend.encode_text(input, output); });
}

KAVIO_API int32_t kavio_embedding_get_runtime_stats(kavio_Embedding* handle,
                                                    kavio_EmbeddingRuntimeStats* stats) {
    // Both steps work on the same stats object: preset_stats stands in for the argument checks,
    // and backend_stats gets the backend to read from.
    return bridge::with_backend<EmbeddingBackend>(
        "embedding.get_runtime_stats", handle, KAVIO_ERROR_UNKNOWN,
        [&] { return kavio::preset_stats(stats); },
        [&](EmbeddingBackend& backend) { return kavio::backend_stats(backend, stats); });
}

}  // extern "C"
