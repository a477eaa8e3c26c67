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
#include "embedding_text.hpp"
#include "image_files.hpp"
#include "request.hpp"
#include "server_context.hpp"

namespace kavio_serve {

using nlohmann::json;

namespace {

// Token ids of one request, padded into one matrix: bounded so that a few
// long rows among many short ones cannot make the matrix huge.
constexpr size_t kMaxMatrixIds = 4u << 20;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

EmbeddingModel& require(EmbeddingModel& model, const char* endpoint, const char* option) {
    if (model.handle == nullptr) {
        throw ApiError(404, std::string(endpoint) + " needs a server started with " + option, "model",
                       "invalid_request_error", "model_not_found");
    }
    return model;
}

std::vector<int64_t> id_row(const json& row, const std::string& where) {
    std::vector<int64_t> ids;
    ids.reserve(row.size());
    for (const json& id : row) {
        if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() > INT32_MAX) {
            throw bad_field(where, "token ids must be whole numbers from 0 to 2147483647");
        }
        ids.push_back(id.get<int64_t>());
    }
    if (ids.empty()) throw bad_field(where, "must not be empty");
    return ids;
}

// Vectors of token rows through kavio_embedding_encode (padded, masked).
std::vector<std::vector<float>> encode_ids(EmbeddingModel& model, const std::vector<std::vector<int64_t>>& rows,
                                           int64_t* tokens) {
    size_t width = 0;
    *tokens = 0;
    for (const auto& row : rows) {
        width = std::max(width, row.size());
        *tokens += static_cast<int64_t>(row.size());
    }
    if (width * rows.size() > kMaxMatrixIds) {
        throw bad_field("input", "holds " + std::to_string(rows.size()) + " rows of up to " + std::to_string(width) +
                                     " ids; rows x longest row may be at most " + std::to_string(kMaxMatrixIds));
    }
    std::vector<int64_t> ids(width * rows.size(), 0);
    std::vector<int64_t> mask(width * rows.size(), 0);
    for (size_t r = 0; r < rows.size(); ++r) {
        std::copy(rows[r].begin(), rows[r].end(), ids.begin() + static_cast<ptrdiff_t>(r * width));
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(r * width), rows[r].size(), 1);
    }
    kavio_EmbeddingEncodeInput input{};
    input.input_ids = ids.data();
    input.attention_mask = mask.data();
    input.batch_size = static_cast<int32_t>(rows.size());
    input.seq_len = static_cast<int32_t>(width);
    kavio_EmbeddingEncodeOutput output{};
    model.thread->run([&] {
        const int32_t status = kavio_embedding_encode(model.handle, &input, &output);
        if (status != KAVIO_OK) throw from_kavio("kavio_embedding_encode", status);
    });
    std::vector<std::vector<float>> vectors;
    for (int32_t r = 0; r < output.batch_size; ++r) {
        const float* v = output.embeddings + static_cast<size_t>(r) * output.embedding_dim;
        vectors.emplace_back(v, v + output.embedding_dim);
    }
    kavio_free(output.embeddings);
    return vectors;
}

json vector_json(const std::vector<float>& vector, bool base64) {
    if (!base64) return vector;
    // float32 little-endian, as the protocol's clients decode it.
    std::vector<unsigned char> bytes(vector.size() * 4);
    for (size_t i = 0; i < vector.size(); ++i) {
        uint32_t bits;
        std::memcpy(&bits, &vector[i], 4);
        for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(bits >> (8 * b));
    }
    return encode_base64(bytes.data(), bytes.size());
}

void handle_embeddings(ServerContext& c, const httplib::Request& http_request, httplib::Response& response) {
    const json body = parse_body(http_request.body);
    EmbeddingModel& model = require(c.embedding, "/v1/embeddings", "--embedding-model");
    const std::string requested = body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>() : "";
    c.check_model(requested, model.name, "/v1/embeddings");
    bool base64 = false;
    if (body.contains("encoding_format") && !body["encoding_format"].is_null()) {
        const json& format = body["encoding_format"];
        if (!format.is_string() || (format != "float" && format != "base64")) {
            throw bad_field("encoding_format", "must be float or base64");
        }
        base64 = format == "base64";
    }
    if (body.contains("dimensions") && !body["dimensions"].is_null()) throw bad_field("dimensions", "is not supported");
    if (!body.contains("input")) throw bad_field("input", "is required");
    const json& input = body["input"];
    std::vector<std::vector<float>> vectors;
    int64_t tokens = 0;
    if (input.is_string()) {
        vectors = encode_texts(model, {input.get<std::string>()}, &tokens);
    } else if (input.is_array() && !input.empty()) {
        if (input.size() > c.options.max_inputs) {
            throw bad_field("input", "has " + std::to_string(input.size()) + " entries; at most " +
                                         std::to_string(c.options.max_inputs) + " are allowed");
        }
        if (input[0].is_string()) {
            std::vector<std::string> texts;
            for (size_t i = 0; i < input.size(); ++i) {
                if (!input[i].is_string()) throw bad_field("input[" + std::to_string(i) + "]", "must be a string");
                texts.push_back(input[i].get<std::string>());
            }
            vectors = encode_texts(model, texts, &tokens);
        } else if (input[0].is_number()) {
            vectors = encode_ids(model, {id_row(input, "input")}, &tokens);
        } else if (input[0].is_array()) {
            std::vector<std::vector<int64_t>> rows;
            for (size_t i = 0; i < input.size(); ++i) {
                const std::string where = "input[" + std::to_string(i) + "]";
                if (!input[i].is_array()) throw bad_field(where, "must be an array of token ids");
                rows.push_back(id_row(input[i], where));
            }
            vectors = encode_ids(model, rows, &tokens);
        } else {
            throw bad_field("input", "must be a string, an array of strings, or token ids");
        }
    } else {
        throw bad_field("input", "must be a string, a non-empty array of strings, or token ids");
    }
    json data = json::array();
    for (size_t i = 0; i < vectors.size(); ++i) {
        data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", vector_json(vectors[i], base64)}});
    }
    access_note_tokens(tokens, 0);
    response.set_content(dump({{"object", "list"},
                               {"data", data},
                               {"model", requested.empty() ? model.name.alias : requested},
                               {"usage", {{"prompt_tokens", tokens}, {"total_tokens", tokens}}}}),
                         "application/json");
}

void handle_rerank(ServerContext& c, const httplib::Request& http_request, httplib::Response& response) {
    const json body = parse_body(http_request.body);
    EmbeddingModel& model = require(c.rerank, "/v1/rerank", "--rerank-model");
    const std::string requested = body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>() : "";
    c.check_model(requested, model.name, "/v1/rerank");
    if (!body.contains("query") || !body["query"].is_string() || body["query"].get<std::string>().empty()) {
        throw bad_field("query", "is required and must be a non-empty string");
    }
    if (!body.contains("documents") || !body["documents"].is_array() || body["documents"].empty()) {
        throw bad_field("documents", "is required and must be a non-empty array of strings");
    }
    const json& documents = body["documents"];
    if (documents.size() > c.options.max_inputs) {
        throw bad_field("documents", "has " + std::to_string(documents.size()) + " entries; at most " +
                                         std::to_string(c.options.max_inputs) + " are allowed");
    }
    std::vector<std::string> texts;
    for (size_t i = 0; i < documents.size(); ++i) {
        const json& d = documents[i];
        const json* text = d.is_object() && d.contains("text") ? &d["text"] : &d;
        if (!text->is_string() || text->get<std::string>().empty()) {
            throw bad_field("documents[" + std::to_string(i) + "]", "must be a non-empty string");
        }
        texts.push_back(text->get<std::string>());
    }
    size_t top_n = texts.size();
    if (body.contains("top_n") && !body["top_n"].is_null()) {
        if (!body["top_n"].is_number_integer() || body["top_n"].get<int64_t>() < 1) {
            throw bad_field("top_n", "must be a whole number of at least 1");
        }
        top_n = std::min<size_t>(top_n, static_cast<size_t>(body["top_n"].get<int64_t>()));
    }
    bool return_documents = false;
    if (body.contains("return_documents") && body["return_documents"].is_boolean()) {
        return_documents = body["return_documents"].get<bool>();
    }
    const std::string query = body["query"].get<std::string>();
    std::vector<const char*> pointers;
    for (const std::string& t : texts) pointers.push_back(t.c_str());
    kavio_EmbeddingRerankInput input{};
    input.query = query.c_str();
    input.documents = pointers.data();
    input.document_count = static_cast<int32_t>(pointers.size());
    kavio_EmbeddingRerankOutput output{};
    model.thread->run([&] {
        const int32_t status = kavio_embedding_rerank(model.handle, &input, &output);
        if (status != KAVIO_OK) throw from_kavio("kavio_embedding_rerank", status);
    });
    std::vector<float> scores(output.scores, output.scores + output.score_count);
    kavio_free(output.scores);
    std::vector<size_t> order(scores.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
    json results = json::array();
    for (size_t k = 0; k < top_n && k < order.size(); ++k) {
        json entry = {{"index", order[k]}, {"relevance_score", scores[order[k]]}};
        if (return_documents) entry["document"] = {{"text", texts[order[k]]}};
        results.push_back(entry);
    }
    response.set_content(dump({{"object", "list"},
                               {"model", requested.empty() ? model.name.alias : requested},
                               {"results", results}}),
                         "application/json");
}

} // namespace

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
