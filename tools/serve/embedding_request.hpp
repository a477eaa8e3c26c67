// Parsing and checking the bodies of /v1/embeddings and /v1/rerank into
// records, before any model is called; a bad request throws ApiError 400
// naming the field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server_options.hpp"

namespace kavio_serve {

// Token ids of one embeddings request, padded into one matrix: bounded so
// that a few long rows among many short ones cannot make the matrix huge.
inline constexpr size_t kMaxMatrixIds = 4u << 20;

struct EmbeddingRequest {
    std::string model;                      // "" = not named
    bool base64 = false;                    // encoding_format base64
    std::vector<std::string> texts;         // text inputs, or
    std::vector<std::vector<int64_t>> rows; // token id rows (exactly one of the two is set)
};

struct RerankRequest {
    std::string model;
    std::string query;
    std::vector<std::string> documents;
    size_t top_n = 0;             // at most documents.size()
    bool return_documents = false;
};

// Throw ApiError 400 (or 413-like 400s naming options.max_inputs and
// kMaxMatrixIds) for a bad body.
EmbeddingRequest parse_embedding_request(const std::string& body, const ServerOptions& options);
RerankRequest parse_rerank_request(const std::string& body, const ServerOptions& options);

} // namespace kavio_serve
