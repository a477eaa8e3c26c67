// Embeddings of text inputs through kavio_embedding_encode_text, with the
// token count of each text from kavio_embedding_tokenize.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server_context.hpp"

namespace kavio_serve {

// One vector per text, in input order; *tokens receives the texts' token
// count. Throws ApiError.
std::vector<std::vector<float>> encode_texts(EmbeddingModel& model, const std::vector<std::string>& texts,
                                             int64_t* tokens);

} // namespace kavio_serve
