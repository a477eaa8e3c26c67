// Filling a rerank template with a query and a document, which needs no model.
#include <gtest/gtest.h>

#include <string>

#include "embedding/rerank_pair.hpp"

namespace {

using kavio::llama_plugin::filled_rerank_length;
using kavio::llama_plugin::fill_rerank_template;

TEST(RerankTemplate, PlaceholdersOfTheTemplateOnlyAreFilled) {
    struct Case {
        std::string tmpl, query, document, filled;
    };
    const Case cases[] = {
        {"{query}[SEP]{document}", "cat?", "a cat", "cat?[SEP]a cat"},
        {"{query}[SEP]{query}[SEP]{document}", "q", "d", "q[SEP]q[SEP]d"},
        // Placeholders inside the inserted texts stay text.
        {"{query}|{document}", "{document}{document}", "doc", "{document}{document}|doc"},
        {"{query}|{document}", "q", "{query}", "q|{query}"},
        {"{document}{query}", "{", "query}", "query}{"},
        // Braces that are no placeholder, and a template without any.
        {"{{query}} {doc} {document", "q", "d", "{q} {doc} {document"},
        {"plain", "q", "d", "plain"},
        {"", "q", "d", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl + " / " + c.query + " / " + c.document);
        EXPECT_EQ(fill_rerank_template(c.tmpl, c.query, c.document), c.filled);
        EXPECT_EQ(filled_rerank_length(c.tmpl, c.query, c.document), c.filled.size());
    }
}

}  // namespace
