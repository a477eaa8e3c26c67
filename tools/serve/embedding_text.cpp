// Text inputs of /v1/embeddings through the runtime's text entry points.
#include "embedding_text.hpp"

#include "api_error.hpp"
#include "kavio/kavio.h"

namespace kavio_serve {

std::vector<std::vector<float>> encode_texts(EmbeddingModel& model, const std::vector<std::string>& texts,
                                             int64_t* tokens) {
    std::vector<const char*> pointers;
    for (const std::string& text : texts) pointers.push_back(text.c_str());
    kavio_EmbeddingEncodeOutput output{};
    model.thread->run([&] {
        *tokens = 0;
        for (const std::string& text : texts) {
            kavio_TokenizeInput input{};
            input.text = text.c_str();
            input.flags = KAVIO_TOKENIZE_ADD_SPECIAL;
            kavio_TokenizeOutput ids{};
            const int32_t status = kavio_embedding_tokenize(model.handle, &input, &ids);
            if (status != KAVIO_OK) throw from_kavio("kavio_embedding_tokenize", status);
            *tokens += ids.token_count;
            kavio_free(ids.token_ids);
        }
        kavio_EmbeddingEncodeTextInput input{};
        input.texts = pointers.data();
        input.text_count = static_cast<int32_t>(pointers.size());
        const int32_t status = kavio_embedding_encode_text(model.handle, &input, &output);
        if (status != KAVIO_OK) throw from_kavio("kavio_embedding_encode_text", status);
    });
    std::vector<std::vector<float>> vectors;
    for (int32_t r = 0; r < output.batch_size; ++r) {
        const float* v = output.embeddings + static_cast<size_t>(r) * output.embedding_dim;
        vectors.emplace_back(v, v + output.embedding_dim);
    }
    kavio_free(output.embeddings);
    return vectors;
}

} // namespace kavio_serve
