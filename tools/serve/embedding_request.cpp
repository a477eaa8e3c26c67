// Checks embeddings and rerank requests field by field.
#include "embedding_request.hpp"

#include <algorithm>

#include "api_error.hpp"
#include "json_fields.hpp"

namespace kavio_serve {

using nlohmann::json;

namespace {

// Turns the JSON body of an embeddings or rerank request into a plain record and throws at the
// first check that fails. Both parsers start with parse_body and model_of, then look up fields
// through field, where a null pointer leaves an optional field at its default and refuses a
// required one. The helpers receive the place of the value, such as input[2], so that an error
// points at the exact element. Nothing is shared between calls; the records own copies of the
// strings and ids.
std::vector<int64_t> id_row(const json& row, const std::string& where) {
    std::vector<int64_t> ids;
    ids.reserve(row.size());
    for (const json& id : row) {
        // The unsigned case is compared as uint64_t, because a value above INT64_MAX read as
        // int64_t would turn negative. 2147483647 passes and 2147483648 is refused; 3.0 is refused
        // too, since the JSON library holds it as a float and not an integer.
        const bool valid = id.is_number_unsigned() ? id.get<uint64_t>() <= INT32_MAX
                                                   : id.is_number_integer() && id.get<int64_t>() >= 0 && id.get<int64_t>() <= INT32_MAX;
        if (!valid) {
            throw bad_field(where, "token ids must be whole numbers from 0 to 2147483647, got " + brief(id));
        }
        ids.push_back(id.get<int64_t>());
    }
    // Reached by an inner row such as the second one of [[1,2],[]], which the caller's check for
    // an empty input does not catch.
    if (ids.empty()) throw bad_field(where, "must not be empty");
    return ids;
}

// A list of exactly max_inputs entries passes. Both parsers call this before they copy the
// entries, so an oversized list is refused without that work.
void check_count(const json& list, const char* name, const ServerOptions& options) {
    if (list.size() > options.max_inputs) {
        throw bad_field(name, "has " + std::to_string(list.size()) + " entries; at most " +
                                  std::to_string(options.max_inputs) + " are allowed");
    }
}

// Bounds the padded size, not the number of ids sent, because encode_ids allocates rows x longest
// row. With the limit at 4194304, one row of 5000 ids among 999 rows of one id gives 5000 x 1000 =
// 5000000 and is refused, though it holds only 5999 ids.
void check_matrix(const std::vector<std::vector<int64_t>>& rows) {
    size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.size());
    if (width * rows.size() > kMaxMatrixIds) {
        throw bad_field("input", "holds " + std::to_string(rows.size()) + " rows of up to " + std::to_string(width) +
                                     " ids; rows x longest row may be at most " + std::to_string(kMaxMatrixIds));
    }
}

} // namespace

// Fills either texts or rows, never both; handle_embeddings picks the encoder by whether texts is
// empty.
EmbeddingRequest parse_embedding_request(const std::string& text, const ServerOptions& options) {
    const json body = parse_body(text);
    EmbeddingRequest request;
    request.model = model_of(body);
    if (const json* format = field(body, "encoding_format"); format != nullptr) {
        if (!format->is_string() || (*format != "float" && *format != "base64")) {
            throw bad_field("encoding_format", "must be float or base64, got " + brief(*format));
        }
        request.base64 = *format == "base64";
    }
    // Refused rather than ignored, so that a client does not take full-length vectors for
    // shortened ones.
    if (field(body, "dimensions") != nullptr) throw bad_field("dimensions", "is not supported");
    const json* input = field(body, "input");
    if (input == nullptr) throw bad_field("input", "is required");
    if (input->is_string()) {
        request.texts.push_back(text_of(*input, "input"));
    } else if (input->is_array() && !input->empty()) {
        check_count(*input, "input", options);
        // The first element decides how the whole array is read: strings are separate texts,
        // numbers form one single row, and arrays are one row each. Reading element 0 is valid
        // because the branch condition excludes an empty array.
        const json& first = (*input)[0];
        if (first.is_string()) {
            for (size_t i = 0; i < input->size(); ++i) {
                request.texts.push_back(text_of((*input)[i], "input[" + std::to_string(i) + "]"));
            }
        } else if (first.is_number()) {
            // A flat array is one input, so [5,6,7] yields one row of three ids and later one
            // vector. A non-number further on is refused by id_row.
            request.rows.push_back(id_row(*input, "input"));
        } else if (first.is_array()) {
            for (size_t i = 0; i < input->size(); ++i) {
                const std::string where = "input[" + std::to_string(i) + "]";
                // Needed because only the first element's type has been looked at: [[1],2] fails
                // here as input[1].
                if (!(*input)[i].is_array()) throw bad_field(where, "must be an array of token ids");
                request.rows.push_back(id_row((*input)[i], where));
            }
            check_matrix(request.rows);
        } else {
            throw bad_field("input", "must be a string, an array of strings, or token ids");
        }
    } else {
        throw bad_field("input", "must be a string, a non-empty array of strings, or token ids");
    }
    return request;
}

RerankRequest parse_rerank_request(const std::string& text, const ServerOptions& options) {
    const json body = parse_body(text);
    RerankRequest request;
    request.model = model_of(body);
    const json* query = field(body, "query");
    // The type is tested before get_ref, which needs the value to be a string; the short-circuit
    // order must stay.
    if (query == nullptr || !query->is_string() || query->get_ref<const std::string&>().empty()) {
        throw bad_field("query", "is required and must be a non-empty string");
    }
    request.query = text_of(*query, "query");
    const json* documents = field(body, "documents");
    if (documents == nullptr || !documents->is_array() || documents->empty()) {
        throw bad_field("documents", "is required and must be a non-empty array of strings");
    }
    check_count(*documents, "documents", options);
    for (size_t i = 0; i < documents->size(); ++i) {
        const std::string where = "documents[" + std::to_string(i) + "]";
        const json& d = (*documents)[i];
        // A document may be a bare string or an object with a text field. Both forms end up as one
        // pointer, so the check below covers a missing, non-string or empty text alike.
        const json* document = d.is_object() ? field(d, "text") : &d;
        if (document == nullptr || !document->is_string() || document->get_ref<const std::string&>().empty()) {
            throw bad_field(where, "must be a non-empty string (or an object with one as 'text')");
        }
        request.documents.push_back(text_of(*document, d.is_object() ? where + ".text" : where));
    }
    // Without top_n all documents are returned. This must follow the loop, since the count also
    // serves as the upper bound below.
    request.top_n = request.documents.size();
    if (const json* top_n = field(body, "top_n"); top_n != nullptr) {
        // is_number_integer holds for signed and unsigned values, so the sign is told apart before
        // reading: a huge unsigned number would otherwise look negative. 0, -1 and 2.0 are
        // refused.
        const bool whole = top_n->is_number_integer() &&
                           (top_n->is_number_unsigned() ? top_n->get<uint64_t>() >= 1 : top_n->get<int64_t>() >= 1);
        if (!whole) throw bad_field("top_n", "must be a whole number of at least 1, got " + brief(*top_n));
        const uint64_t n = top_n->is_number_unsigned() ? top_n->get<uint64_t>()
                                                       : static_cast<uint64_t>(top_n->get<int64_t>());
        // A top_n beyond the list is lowered, not refused: 10 with 3 documents becomes 3. Taking
        // the minimum in 64 bits first means that the cast to size_t cannot lose digits.
        request.top_n = static_cast<size_t>(std::min<uint64_t>(request.top_n, n));
    }
    if (const json* flag = field(body, "return_documents"); flag != nullptr) {
        if (!flag->is_boolean()) throw bad_field("return_documents", "must be true or false, got " + brief(*flag));
        request.return_documents = flag->get<bool>();
    }
    return request;
}

} // namespace kavio_serve
