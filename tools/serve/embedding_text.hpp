// Embeddings of text inputs through kavio_embedding_encode_text, with the
// token count of each text from kavio_embedding_tokenize.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server_context.hpp"

namespace kavio_serve {

// An encode call's output, freed whatever way the call ends (a cancelled
// request throws after the call may have filled it).
struct OwnedEncodeOutput {
    kavio_EmbeddingEncodeOutput value{};
    OwnedEncodeOutput() = default;
    ~OwnedEncodeOutput() { kavio_free(value.embeddings); }
    OwnedEncodeOutput(const OwnedEncodeOutput&) = delete;
    OwnedEncodeOutput& operator=(const OwnedEncodeOutput&) = delete;

    // The output's rows as vectors.
    std::vector<std::vector<float>> vectors() const;
};

// One vector per text, in input order; *tokens receives the texts' token
// count. The calls run on the model's thread for the watched request (see
// EmbeddingModel::run). Throws ApiError.
std::vector<std::vector<float>> encode_texts(EmbeddingModel& model, const std::vector<std::string>& texts,
                                             const RequestWatch& watch, int64_t* tokens);

} // namespace kavio_serve
