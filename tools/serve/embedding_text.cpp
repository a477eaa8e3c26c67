// Text inputs of /v1/embeddings through the runtime's text entry points.
#include "embedding_text.hpp"

#include "api_error.hpp"
#include "kavio/kavio.h"

namespace kavio_serve {

// Embeds a list of texts and counts their tokens. All runtime calls happen in one model.run: each
// text is tokenized for its count, then a single call encodes the whole list. The output is held
// by an OwnedEncodeOutput, whose vectors method copies the rows out before it is freed.
std::vector<std::vector<float>> encode_texts(EmbeddingModel& model, const std::vector<std::string>& texts,
                                             const RequestWatch& watch, int64_t* tokens) {
    std::vector<const char*> pointers;
    for (const std::string& text : texts) pointers.push_back(text.c_str());
    OwnedEncodeOutput output;
    model.run([&] {
        *tokens = 0;
        for (const std::string& text : texts) {
            // Checked before each text, so a request that has ended stops between tokenize calls
            // instead of going through the whole list.
            if (watch.ended()) throw watch.reason();
            kavio_TokenizeInput input{};
            input.text = text.c_str();
            input.flags = KAVIO_TOKENIZE_ADD_SPECIAL;
            kavio_TokenizeOutput ids{};
            const int32_t status = kavio_embedding_tokenize(model.handle, &input, &ids);
            if (status != KAVIO_OK) throw from_kavio("kavio_embedding_tokenize", status);
            *tokens += ids.token_count;
            // Only the count is needed, so the ids are released at once and do not pile up over a
            // long list.
            kavio_free(ids.token_ids);
        }
        kavio_EmbeddingEncodeTextInput input{};
        input.texts = pointers.data();
        input.text_count = static_cast<int32_t>(pointers.size());
        const int32_t status = kavio_embedding_encode_text(model.handle, &input, &output.value);
        if (status != KAVIO_OK) throw from_kavio("kavio_embedding_encode_text", status);
    }, watch);
    return output.vectors();
}

std::vector<std::vector<float>> OwnedEncodeOutput::vectors() const {
    std::vector<std::vector<float>> rows;
    for (int32_t r = 0; r < value.batch_size; ++r) {
        // Rows lie back to back: with embedding_dim 3, row 2 starts at float 6. The cast makes the
        // product size_t, so it cannot overflow int32_t. An output left at zero has no rows and
        // gives an empty result.
        const float* v = value.embeddings + static_cast<size_t>(r) * value.embedding_dim;
        rows.emplace_back(v, v + value.embedding_dim);
    }
    return rows;
}

} // namespace kavio_serve
