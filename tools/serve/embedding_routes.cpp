// POST /v1/embeddings (text or token ids in, vectors out, as floats or
// base64 of little-endian float32) and POST /v1/rerank (a query and documents
// in, relevance scores sorted from the highest out).
#include <algorithm>
#include <cstring>
#include <numeric>

#include <cpp-httplib/httplib.h>
#include <nlohmann/json.hpp>

#include "access_log.hpp"
#include "api_error.hpp"
#include "embedding_request.hpp"
#include "embedding_text.hpp"
#include "image_files.hpp"
#include "server_context.hpp"

namespace kavio_serve {

using nlohmann::json;

namespace {

// Answers embeddings and rerank requests with the models held in the ServerContext. Each handler
// parses the body, requires its model, checks the requested name, takes a turn on the model and
// makes the runtime call inside model.run; the JSON is built after the turn is released. Failures
// travel as exceptions out of the handlers. Token rows are padded here into one matrix, while
// texts go through encode_texts. Both answers are written by dump, which replaces invalid UTF-8
// instead of throwing, so odd bytes in echoed text cannot break an answer.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A null handle means that no such model was loaded. The handlers call this after parsing, so a
// malformed body gets its 400 even on a server without the model.
EmbeddingModel& require(EmbeddingModel& model, const char* endpoint, const char* option) {
    if (model.handle == nullptr) {
        throw ApiError(404, std::string(endpoint) + " needs a server started with " + option, "model",
                       "invalid_request_error", "model_not_found");
    }
    return model;
}

// Vectors of token rows through kavio_embedding_encode (padded, masked).
std::vector<std::vector<float>> encode_ids(EmbeddingModel& model, const std::vector<std::vector<int64_t>>& rows,
                                           const RequestWatch& watch, int64_t* tokens) {
    // The longest row sets the width of the matrix, while *tokens adds up the real lengths, so
    // padding is not reported as usage.
    size_t width = 0;
    *tokens = 0;
    for (const auto& row : rows) {
        width = std::max(width, row.size());
        *tokens += static_cast<int64_t>(row.size());
    }
    // Both matrices are row-major and start as zeros, so only the real ids need writing. Rows
    // {5,6,7} and {8} give width 3, ids 5 6 7 8 0 0 and mask 1 1 1 1 0 0. The mask is what marks
    // padding, since 0 is also accepted as a real id.
    std::vector<int64_t> ids(width * rows.size(), 0);
    std::vector<int64_t> mask(width * rows.size(), 0);
    for (size_t r = 0; r < rows.size(); ++r) {
        std::copy(rows[r].begin(), rows[r].end(), ids.begin() + static_cast<ptrdiff_t>(r * width));
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(r * width), rows[r].size(), 1);
    }
    kavio_EmbeddingEncodeInput input{};
    // The input only borrows these buffers, so ids and mask must stay alive and unchanged until
    // run returns.
    input.input_ids = ids.data();
    input.attention_mask = mask.data();
    input.batch_size = static_cast<int32_t>(rows.size());
    input.seq_len = static_cast<int32_t>(width);
    OwnedEncodeOutput output;
    // The lambda captures locals by reference and the output is read right after, so this relies
    // on the call being over when run returns.
    model.run(
        [&] {
            const int32_t status = kavio_embedding_encode(model.handle, &input, &output.value);
            if (status != KAVIO_OK) throw from_kavio("kavio_embedding_encode", status);
        },
        watch);
    return output.vectors();
}

// Gives a plain array of numbers, or one base64 string holding four bytes per float.
json vector_json(const std::vector<float>& vector, bool base64) {
    if (!base64) return vector;
    // float32 little-endian, as the protocol's clients decode it.
    std::vector<unsigned char> bytes(vector.size() * 4);
    for (size_t i = 0; i < vector.size(); ++i) {
        uint32_t bits;
        std::memcpy(&bits, &vector[i], 4);
        // Shifting takes the lowest byte first whatever the host's byte order. 1.0 has the bits
        // 0x3F800000 and becomes 00 00 80 3F.
        for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(bits >> (8 * b));
    }
    return encode_base64(bytes.data(), bytes.size());
}

void handle_embeddings(ServerContext& c, const httplib::Request& http_request, httplib::Response& response) {
    const EmbeddingRequest request = parse_embedding_request(http_request.body, c.options);
    EmbeddingModel& model = require(c.embedding, "/v1/embeddings", "--embedding-model");
    c.check_model(request.model, model.name, "/v1/embeddings");
    const RequestWatch watch = c.watch(http_request);
    std::vector<std::vector<float>> vectors;
    int64_t tokens = 0;
    {
        // The turn lasts to the end of this block, so the model is not held while the vectors are
        // turned into JSON.
        const auto turn = model.acquire(watch, c.room, "/v1/embeddings");
        vectors = request.texts.empty() ? encode_ids(model, request.rows, watch, &tokens)
                                        : encode_texts(model, request.texts, watch, &tokens);
    }
    json data = json::array();
    for (size_t i = 0; i < vectors.size(); ++i) {
        // The index is the position of the input in the request, which holds because both encoders
        // keep the input order.
        data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", vector_json(vectors[i], request.base64)}});
    }
    access_note_tokens(tokens, 0);
    // Echoes the model name the client sent, or the alias if it named none. Both usage counts are
    // equal because an embedding generates no tokens.
    response.set_content(dump({{"object", "list"},
                               {"data", data},
                               {"model", request.model.empty() ? model.name.alias : request.model},
                               {"usage", {{"prompt_tokens", tokens}, {"total_tokens", tokens}}}}),
                         "application/json");
}

void handle_rerank(ServerContext& c, const httplib::Request& http_request, httplib::Response& response) {
    const RerankRequest request = parse_rerank_request(http_request.body, c.options);
    EmbeddingModel& model = require(c.rerank, "/v1/rerank", "--rerank-model");
    c.check_model(request.model, model.name, "/v1/rerank");
    std::vector<const char*> pointers;
    // The pointers refer to strings owned by request, which is const and outlives the call;
    // changing the documents before the call ends would leave them dangling.
    for (const std::string& t : request.documents) pointers.push_back(t.c_str());
    kavio_EmbeddingRerankInput input{};
    input.query = request.query.c_str();
    input.documents = pointers.data();
    input.document_count = static_cast<int32_t>(pointers.size());
    // The destructor releases the scores on every way out, including an exception from acquire or
    // run.
    struct Scores {
        kavio_EmbeddingRerankOutput value{};
        ~Scores() { kavio_free(value.scores); }
    } output;
    const RequestWatch watch = c.watch(http_request);
    {
        const auto turn = model.acquire(watch, c.room, "/v1/rerank");
        model.run(
            [&] {
                const int32_t status = kavio_embedding_rerank(model.handle, &input, &output.value);
                if (status != KAVIO_OK) throw from_kavio("kavio_embedding_rerank", status);
            },
            watch);
    }
    const std::vector<float> scores(output.value.scores, output.value.scores + output.value.score_count);
    std::vector<size_t> order(scores.size());
    std::iota(order.begin(), order.end(), 0);
    // Sorts positions, not scores, so that each score stays tied to its document. Scores 0.2, 0.9,
    // 0.2 give the order 1, 0, 2: the stable sort keeps equal scores in request order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
    json results = json::array();
    // Bounded by order as well, so fewer scores than top_n simply give a shorter list.
    for (size_t k = 0; k < request.top_n && k < order.size(); ++k) {
        // The index is the document's place in the request, not its rank; the rank is the place in
        // results.
        json entry = {{"index", order[k]}, {"relevance_score", scores[order[k]]}};
        if (request.return_documents) entry["document"] = {{"text", request.documents[order[k]]}};
        results.push_back(entry);
    }
    response.set_content(dump({{"object", "list"},
                               {"model", request.model.empty() ? model.name.alias : request.model},
                               {"results", results}}),
                         "application/json");
}

} // namespace

// The lambdas keep a pointer to context, so it must outlive the server's use of these routes.
void add_embedding_routes(httplib::Server& http, ServerContext& context) {
    ServerContext* c = &context;
    http.Post("/v1/embeddings", [c](const httplib::Request& request, httplib::Response& response) {
        handle_embeddings(*c, request, response);
    });
    http.Post("/v1/rerank", [c](const httplib::Request& request, httplib::Response& response) {
        handle_rerank(*c, request, response);
    });
}

} // namespace kavio_serve
