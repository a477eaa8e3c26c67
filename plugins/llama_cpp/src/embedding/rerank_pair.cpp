/*
 * Fills a rerank template and measures the result through one shared walk, fill_parts, so the
 * length and the text cannot disagree. The two callers differ only in their sink: one appends each
 * part, the other adds up sizes. The byte limit is computed separately, from the trained context
 * alone.
 */
#include "embedding/rerank_pair.hpp"

namespace kavio::llama_plugin {
namespace {

constexpr std::string_view kQueryKey = "{query}";
constexpr std::string_view kDocumentKey = "{document}";

// Hands the filled template to sink part by part: template text between
// placeholders, and the query or the document for each placeholder.
template <typename Sink>
void fill_parts(std::string_view tmpl, std::string_view query, std::string_view document, Sink&& sink) {
    std::size_t literal = 0;  // start of the template text not handed over yet
    std::size_t at = 0;
    while ((at = tmpl.find('{', at)) != std::string_view::npos) {
        const std::string_view rest = tmpl.substr(at);
        std::string_view value;
        std::size_t key_length = 0;
        if (rest.substr(0, kQueryKey.size()) == kQueryKey) {
            value = query;
            key_length = kQueryKey.size();
        } else if (rest.substr(0, kDocumentKey.size()) == kDocumentKey) {
            value = document;
            key_length = kDocumentKey.size();
        } else {
            // Steps one byte and leaves literal alone, so an unmatched brace stays template text
            // and "{{query}" still matches at its second brace.
            ++at;
            continue;
        }
        sink(tmpl.substr(literal, at - literal));
        sink(value);
        at += key_length;
        literal = at;
    }
    // The tail after the last placeholder, or the whole template if it has none; literal never
    // exceeds the size, so substr cannot throw.
    sink(tmpl.substr(literal));
}

}  // namespace

std::size_t rerank_pair_byte_limit(int32_t trained_context) noexcept {
    const int32_t tokens = trained_context > 0 ? trained_context : kRerankUnknownContext;
    // For example, 512 tokens allow 32768 bytes.
    return kRerankBytesPerToken * static_cast<std::size_t>(tokens);
}

std::string fill_rerank_template(std::string_view tmpl, std::string_view query,
                                 std::string_view document) {
    std::string text;
    // Costs a second walk but lets the appends run without reallocating.
    text.reserve(filled_rerank_length(tmpl, query, document));
    fill_parts(tmpl, query, document, [&](std::string_view part) { text.append(part); });
    return text;
}

std::size_t filled_rerank_length(std::string_view tmpl, std::string_view query,
                                 std::string_view document) noexcept {
    std::size_t length = 0;
    fill_parts(tmpl, query, document, [&](std::string_view part) { length += part.size(); });
    return length;
}

}  // namespace kavio::llama_plugin
