// Argument checks of the embedding entry points.
#include <cstring>

#include "argument_checks.hpp"

namespace kavio_test {
namespace {

constexpr int kRefused = KAVIO_ERROR_INVALID_ARGUMENT;
constexpr int kForwarded = KAVIO_OK;

kavio_Embedding* const kHandleSentinel = reinterpret_cast<kavio_Embedding*>(std::uintptr_t{0x5});

struct EmbeddingCreateRequest {
    kavio_EmbeddingCreateInput input = embedding_create_input();
    kavio_Embedding* handle = kHandleSentinel;
    bool give_input = true;
    bool give_out = true;

    void prepare(EntryPointTest&) {}
    int call() {
        return kavio_embedding_create(give_input ? &input : nullptr, give_out ? &handle : nullptr);
    }
    bool preset() const { return !give_out || handle == nullptr; }
    void release() {
        if (handle != nullptr && handle != kHandleSentinel) kavio_embedding_destroy(handle);
    }
};

using EmbeddingCreateArguments = ArgumentChecks<EmbeddingCreateRequest>;
TEST_P(EmbeddingCreateArguments, Checked) { check(); }

using C = EmbeddingCreateRequest;
INSTANTIATE_TEST_SUITE_P(
    Cases, EmbeddingCreateArguments,
    ::testing::Values(
        ArgumentCase<C>{"NullHandleOut", [](C& r) { r.give_out = false; }, kRefused},
        ArgumentCase<C>{"NullInput", [](C& r) { r.give_input = false; }, kRefused},
        ArgumentCase<C>{"NullModelPath", [](C& r) { r.input.model_path = nullptr; }, kRefused},
        ArgumentCase<C>{"EmptyModelPath", [](C& r) { r.input.model_path = ""; }, kRefused},
        ArgumentCase<C>{"NullPluginId", [](C& r) { r.input.plugin_id = nullptr; }, kRefused},
        ArgumentCase<C>{"EmptyPluginId", [](C& r) { r.input.plugin_id = ""; }, kRefused},
        ArgumentCase<C>{"PoolingLast", [](C& r) { r.input.pooling = 3; }, kForwarded},
        ArgumentCase<C>{"PoolingFour", [](C& r) { r.input.pooling = 4; }, kRefused},
        ArgumentCase<C>{"PoolingAllBits", [](C& r) { r.input.pooling = 0xFFFFFFFFu; }, kRefused},
        // The output name is the backend's to judge.
        ArgumentCase<C>{"OutputName", [](C& r) { r.input.output_name = "last_hidden"; }, kForwarded}),
    CaseName());

struct EncodeRequest {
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
        std::memset(&output, 0xAB, sizeof(output));
    }
    EncodeRequest(const EncodeRequest&) = delete;
    EncodeRequest& operator=(const EncodeRequest&) = delete;

    void prepare(EntryPointTest& test) { handle = test.open_embedding(); }
    int call() {
        return kavio_embedding_encode(handle, give_input ? &input : nullptr,
                                      give_output ? &output : nullptr);
    }
    bool preset() const { return !give_output || all_zero(output); }
    void release() {
        if (give_output) kavio_free(output.embeddings);
    }
};

using EncodeArguments = ArgumentChecks<EncodeRequest>;
TEST_P(EncodeArguments, Checked) { check(); }

using E = EncodeRequest;
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeArguments,
    ::testing::Values(
        ArgumentCase<E>{"Valid", [](E&) {}, kForwarded},
        ArgumentCase<E>{"NullOutput", [](E& r) { r.give_output = false; }, kRefused},
        ArgumentCase<E>{"NullInput", [](E& r) { r.give_input = false; }, kRefused},
        ArgumentCase<E>{"NullIds", [](E& r) { r.input.input_ids = nullptr; }, kRefused},
        ArgumentCase<E>{"NullMask", [](E& r) { r.input.attention_mask = nullptr; }, kForwarded},
        ArgumentCase<E>{"ZeroBatch", [](E& r) { r.input.batch_size = 0; }, kRefused},
        ArgumentCase<E>{"NegativeBatch", [](E& r) { r.input.batch_size = -1; }, kRefused},
        ArgumentCase<E>{"ZeroSequence", [](E& r) { r.input.seq_len = 0; }, kRefused},
        ArgumentCase<E>{"NegativeSequence", [](E& r) { r.input.seq_len = -1; }, kRefused}),
    CaseName());

struct RerankRequest {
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
    void release() {
        if (give_output) kavio_free(output.scores);
    }
};

using RerankArguments = ArgumentChecks<RerankRequest>;
TEST_P(RerankArguments, Checked) { check(); }

using R = RerankRequest;
INSTANTIATE_TEST_SUITE_P(
    Cases, RerankArguments,
    ::testing::Values(
        ArgumentCase<R>{"Valid", [](R&) {}, kForwarded},
        ArgumentCase<R>{"NullOutput", [](R& r) { r.give_output = false; }, kRefused},
        ArgumentCase<R>{"NullInput", [](R& r) { r.give_input = false; }, kRefused},
        ArgumentCase<R>{"NullQuery", [](R& r) { r.input.query = nullptr; }, kRefused},
        ArgumentCase<R>{"EmptyQuery", [](R& r) { r.input.query = ""; }, kRefused},
        ArgumentCase<R>{"NullDocuments", [](R& r) { r.input.documents = nullptr; }, kRefused},
        ArgumentCase<R>{"NoDocuments", [](R& r) { r.input.document_count = 0; }, kRefused},
        ArgumentCase<R>{"SecondDocumentEmpty", [](R& r) { r.documents[1] = ""; }, kRefused},
        ArgumentCase<R>{"SecondDocumentNull", [](R& r) { r.documents[1] = nullptr; }, kRefused},
        // Entries beyond the count are never read.
        ArgumentCase<R>{"EmptyDocumentBeyondCount",
                        [](R& r) {
                            r.documents[2] = "";
                            r.input.document_count = 2;
                        },
                        kForwarded}),
    CaseName());

}  // namespace
}  // namespace kavio_test
