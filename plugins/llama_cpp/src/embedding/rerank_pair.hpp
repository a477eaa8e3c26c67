// The text of a query-document pair for a model's rerank template, and the
// limit on a pair's size before it is tokenized.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavio::llama_plugin {

// Bytes a rerank pair may hold per token of the model's trained context.
// Text averages about 4 bytes per token, so a pair over 16 times that is far
// too long for the model whatever its tokenizer; refusing it by its length
// spares tokenizing it.
inline constexpr std::size_t kRerankBytesPerToken = 64;
// The context assumed for a model that does not tell its trained context.
inline constexpr int32_t kRerankUnknownContext = 32768;

// Most bytes a pair may hold for a model trained on trained_context tokens
// (kRerankUnknownContext when that is not positive).
std::size_t rerank_pair_byte_limit(int32_t trained_context) noexcept;

// The template with every "{query}" replaced by query and every "{document}"
// by document, in one pass over the template: text inserted from the query
// or the document is never searched for placeholders.
std::string fill_rerank_template(std::string_view tmpl, std::string_view query,
                                 std::string_view document);

// The byte length fill_rerank_template gives, without building the text.
std::size_t filled_rerank_length(std::string_view tmpl, std::string_view query,
                                 std::string_view document) noexcept;

}  // namespace kavio::llama_plugin
