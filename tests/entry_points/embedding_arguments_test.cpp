// Argument checks of the embedding entry points.
#include <cstring>

#include "argument_checks.hpp"

namespace kavio_test {
namespace {

using C = CreateRequest<kavio_EmbeddingCreateInput, kavio_Embedding, embedding_create_input, kavio_embedding_create,
                        kavio_embedding_destroy>;
using EmbeddingCreateArguments = ArgumentChecks<C>;
// The case bodies are the lambdas in the tables below, and check() is inherited from
// ArgumentChecks.
TEST_P(EmbeddingCreateArguments, Checked) { check(); }

// join puts the shared create cases and the embedding-only ones into one list. Pooling 3 and 4
// mark the boundary: 3 still reaches the backend, while 4 and the all-ones value are refused
// before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmbeddingCreateArguments,
    ::testing::ValuesIn(join<C>({
        create_cases<C>(),
        {
            {"NullModelPath", [](C& r) { r.input.model_path = nullptr; }, kRefused},
            {"EmptyModelPath", [](C& r) { r.input.model_path = ""; }, kRefused},
            {"PoolingLast", [](C& r) { r.input.pooling = 3; }, kForwarded},
            {"PoolingFour", [](C& r) { r.input.pooling = 4; }, kRefused},
            {"PoolingAllBits", [](C& r) { r.input.pooling = 0xFFFFFFFFu; }, kRefused},
            // The output name is the backend's to judge.
            {"OutputName", [](C& r) { r.input.output_name = "last_hidden"; }, kForwarded},
        },
    })),
    CaseName());

// One encode call that is valid as constructed; a case's lambda then spoils a single part of it.
// The input record points into the arrays of the same object.
struct EncodeRequest {
    // Two sequences of two ids fill the four entries, 2 * 2 = 4. The mask has the same shape and
    // marks the last position with 0.
    int64_t ids[4] = {5, 6, 7, 0};
    int64_t mask[4] = {1, 1, 1, 0};
    kavio_EmbeddingEncodeInput input{};
    kavio_EmbeddingEncodeOutput output{};
    kavio_Embedding* handle = nullptr;
    bool give_input = true;
    bool give_output = true;

    EncodeRequest() {
        input.input_ids = ids;
        input.attention_mask = mask;
        input.batch_size = 2;
        input.seq_len = 2;
        // The non-zero fill lets preset() tell an output the call has cleared from one it never
        // touched.
        std::memset(&output, 0xAB, sizeof(output));
    }
    // A copy would carry input pointers that still lead to the arrays of the source object.
    EncodeRequest(const EncodeRequest&) = delete;
    EncodeRequest& operator=(const EncodeRequest&) = delete;

    // The fixture keeps the handle and destroys it in TearDown, so release() must not do so.
    void prepare(EntryPointTest& test) { handle = test.open_embedding(); }
    int call() {
        return kavio_embedding_encode(handle, give_input ? &input : nullptr,
                                      give_output ? &output : nullptr);
    }
    // Without an output record there is nothing to inspect, so the answer is true. Otherwise one
    // leftover 0xAB byte is enough to make it false.
    bool preset() const { return !give_output || all_zero(output); }
    // When the output was withheld, the record still holds the 0xAB fill, and its embeddings
    // member is no pointer that may be freed.
    void release() {
        if (give_output) kavio_free(output.embeddings);
    }
};

using EncodeArguments = ArgumentChecks<EncodeRequest>;
TEST_P(EncodeArguments, Checked) { check(); }

using E = EncodeRequest;
// A missing mask is forwarded, unlike missing ids. Both dimensions are tried at 0 and at -1, the
// two values next to the smallest accepted size.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeArguments,
    ::testing::ValuesIn(join<E>({
        {{"Valid", [](E&) {}, kForwarded}},
        record_cases<E>(),
        {
            {"NullIds", [](E& r) { r.input.input_ids = nullptr; }, kRefused},
            {"NullMask", [](E& r) { r.input.attention_mask = nullptr; }, kForwarded},
            {"ZeroBatch", [](E& r) { r.input.batch_size = 0; }, kRefused},
            {"NegativeBatch", [](E& r) { r.input.batch_size = -1; }, kRefused},
            {"ZeroSequence", [](E& r) { r.input.seq_len = 0; }, kRefused},
            {"NegativeSequence", [](E& r) { r.input.seq_len = -1; }, kRefused},
        },
    })),
    CaseName());

struct RerankRequest {
    // The array belongs to the request, and input.documents points at it, so a case can swap one
    // entry after construction without touching the input record.
    const char* documents[3] = {"first", "second", "third"};
    kavio_EmbeddingRerankInput input{};
    kavio_EmbeddingRerankOutput output{};
    kavio_Embedding* handle = nullptr;
    bool give_input = true;
    bool give_output = true;

    RerankRequest() {
        input.query = "which one?";
        input.documents = documents;
        input.document_count = 3;
        std::memset(&output, 0xAB, sizeof(output));
    }
    RerankRequest(const RerankRequest&) = delete;
    RerankRequest& operator=(const RerankRequest&) = delete;

    void prepare(EntryPointTest& test) { handle = test.open_embedding(); }
    int call() {
        return kavio_embedding_rerank(handle, give_input ? &input : nullptr,
                                      give_output ? &output : nullptr);
    }
    bool preset() const { return !give_output || all_zero(output); }
    // As with encode, only an output that was handed to the call may be freed.
    void release() {
        if (give_output) kavio_free(output.scores);
    }
};

using RerankArguments = ArgumentChecks<RerankRequest>;
TEST_P(RerankArguments, Checked) { check(); }

using R = RerankRequest;
// The list itself and its entries are checked separately: the faulty entry sits second, so looking
// at the first document alone would not catch it.
INSTANTIATE_TEST_SUITE_P(
    Cases, RerankArguments,
    ::testing::ValuesIn(join<R>({
        {{"Valid", [](R&) {}, kForwarded}},
        record_cases<R>(),
        {
            {"NullQuery", [](R& r) { r.input.query = nullptr; }, kRefused},
            {"EmptyQuery", [](R& r) { r.input.query = ""; }, kRefused},
            {"NullDocuments", [](R& r) { r.input.documents = nullptr; }, kRefused},
            {"NoDocuments", [](R& r) { r.input.document_count = 0; }, kRefused},
            {"SecondDocumentEmpty", [](R& r) { r.documents[1] = ""; }, kRefused},
            {"SecondDocumentNull", [](R& r) { r.documents[1] = nullptr; }, kRefused},
            // Entries beyond the count are never read.
            {"EmptyDocumentBeyondCount",
             [](R& r) {
                 // The third entry would be refused under a count of 3; with the count lowered to
                 // 2 the request must go through.
                 r.documents[2] = "";
                 r.input.document_count = 2;
             },
             kForwarded},
        },
    })),
    CaseName());

}  // namespace
}  // namespace kavio_test
