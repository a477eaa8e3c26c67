// Extreme values at the entry points, through the shared argument-check
// harness: a refused call reaches no backend and leaves its output preset; a
// forwarded one reaches the backend once. The ordinary NULL and negative
// cases live with the entry-point tests; these are the limits of each type.
#include <climits>
#include <cstring>

#include "argument_checks.hpp"

namespace kavio_test {
namespace {

constexpr int kRefused = KAVIO_ERROR_INVALID_ARGUMENT;
constexpr int kForwarded = KAVIO_OK;
// 0xC3 announces a two-byte character, but 0x28 is no continuation byte, and 0xFF and 0xFE occur
// nowhere in UTF-8. The string still ends in a zero byte, so it is a valid C string.
constexpr const char* kNotUtf8 = "\xC3\x28\xFF\xFE";

// One record per entry point drives the shared harness: a case's lambda edits the fields, call
// makes the call with them, preset tells whether the output has its refused state, and release
// gives back what a forwarded call produced.
struct CreateLimits {
    kavio_LlmCreateInput input = llm_create_input();
    kavio_LLM* handle = nullptr;

    // Creating a model needs no open handle, so there is nothing to set up.
    void prepare(EntryPointTest&) {}
    int call() { return kavio_llm_create(&input, &handle); }
    bool preset() const { return handle == nullptr; }
    void release() {
        // A refused create leaves the handle NULL, and only a forwarded one has something to
        // destroy.
        if (handle != nullptr) kavio_llm_destroy(handle);
    }
};

using CreateLimitChecks = ArgumentChecks<CreateLimits>;
TEST_P(CreateLimitChecks, Checked) { check(); }

using C = CreateLimits;
// A refused case expects the argument error; a forwarded one expects the backend's own answer. The
// minimum values are refused as negative, whereas the maximum values and the odd path bytes must
// get through unchanged in meaning.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateLimitChecks,
    ::testing::Values(
        ArgumentCase<C>{"ContextMin", [](C& r) { r.input.n_ctx = INT32_MIN; }, kRefused},
        ArgumentCase<C>{"SequencesMin", [](C& r) { r.input.n_seq_max = INT32_MIN; }, kRefused},
        ArgumentCase<C>{"GpuLayersMin", [](C& r) { r.input.n_gpu_layers = INT32_MIN; }, kRefused},
        // Large values are the backend's to judge against the model.
        ArgumentCase<C>{"EveryNumberMax",
                        [](C& r) {
                            // The chained assignments put INT32_MAX into all seven numbers at
                            // once, so a check that combined two of them in 32 bits would overflow
                            // here.
                            r.input.n_ctx = r.input.n_threads = r.input.n_threads_batch = INT32_MAX;
                            r.input.n_batch = r.input.n_ubatch = r.input.n_seq_max = INT32_MAX;
                            r.input.n_gpu_layers = INT32_MAX;
                        },
                        kForwarded},
        ArgumentCase<C>{"PathsNotUtf8",
                        [](C& r) { r.input.model_path = r.input.chat_template_path = kNotUtf8; },
                        kForwarded}),
    CaseName());

struct GenerateLimits {
    kavio_GenerationConfig config{};
    kavio_LlmGenerateInput input{};
    kavio_LlmGenerateOutput output{};
    kavio_LLM* handle = nullptr;

    GenerateLimits() {
        input.prompt = "Hello";
        input.config = &config;
        // Filled with a non-zero byte so that all_zero can hold only if the call itself cleared
        // the output.
        std::memset(&output, 0xAB, sizeof(output));
    }
    // input.config points at this object's own config. A copy would still point at the original's,
    // and edits to the copied config would not reach the call.
    GenerateLimits(const GenerateLimits&) = delete;
    GenerateLimits& operator=(const GenerateLimits&) = delete;

    void prepare(EntryPointTest& test) { handle = test.open_llm(); }
    int call() { return kavio_llm_generate(handle, &input, &output); }
    bool preset() const { return all_zero(output); }
    // Frees the text of a forwarded call; after a refused one the pointer is the NULL that preset
    // expects.
    void release() { kavio_free(output.text); }
};

using GenerateLimitChecks = ArgumentChecks<GenerateLimits>;
TEST_P(GenerateLimitChecks, Checked) { check(); }

using G = GenerateLimits;
// The cases with a maximum count leave the matching array NULL, so they must be refused from the
// pointer and the count alone. A runtime that walked the array first would read from NULL. Maximum
// token limits come with no array and are therefore forwarded, as are an empty prompt and one that
// is not UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, GenerateLimitChecks,
    ::testing::Values(
        ArgumentCase<G>{"TokenCountMin", [](G& r) { r.input.token_count = INT32_MIN; }, kRefused},
        ArgumentCase<G>{"TokenCountMaxWithoutTokens", [](G& r) { r.input.token_count = INT32_MAX; }, kRefused},
        ArgumentCase<G>{"StopCountMaxWithoutStops", [](G& r) { r.config.stop_count = INT32_MAX; }, kRefused},
        ArgumentCase<G>{"StopCountMin", [](G& r) { r.config.stop_count = INT32_MIN; }, kRefused},
        ArgumentCase<G>{"MaxTokensMin", [](G& r) { r.config.max_tokens = INT32_MIN; }, kRefused},
        ArgumentCase<G>{"KeepMin", [](G& r) { r.config.n_keep = INT32_MIN; }, kRefused},
        ArgumentCase<G>{"ImageCountMaxWithoutImages", [](G& r) { r.config.image_count = INT32_MAX; }, kRefused},
        ArgumentCase<G>{"AudioCountMin", [](G& r) { r.config.audio_count = INT32_MIN; }, kRefused},
        ArgumentCase<G>{"MaxTokensPastAndKeepMax",
                        [](G& r) { r.config.max_tokens = r.config.n_past = r.config.n_keep = INT32_MAX; },
                        kForwarded},
        ArgumentCase<G>{"EmptyPrompt", [](G& r) { r.input.prompt = ""; }, kForwarded},
        ArgumentCase<G>{"PromptNotUtf8", [](G& r) { r.input.prompt = kNotUtf8; }, kForwarded}),
    CaseName());

struct TemplateLimits {
    kavio_VlmContentPart parts[1] = {{"text", "hi"}};
    // Both messages share the one content part, so editing parts[0] changes both, while a count or
    // contents pointer can be changed for the second message alone.
    kavio_VlmChatMessage messages[2] = {{"user", parts, 1}, {"user", parts, 1}};
    // Filled by position: messages, message_count, tools, reserved, grounding. A reordered field
    // in the header would change what these values mean.
    kavio_VlmApplyChatTemplateInput input{messages, 2, nullptr, false, false};
    // A made-up non-NULL address that must not be dereferenced or freed. It shows that the call
    // really wrote NULL, and release relies on the call having replaced it.
    kavio_VlmApplyChatTemplateOutput output{reinterpret_cast<char*>(std::uintptr_t{0x5})};
    kavio_VLM* handle = nullptr;

    void prepare(EntryPointTest& test) { handle = test.open_vlm(); }
    int call() { return kavio_vlm_apply_chat_template(handle, &input, &output); }
    bool preset() const { return output.prompt == nullptr; }
    void release() { kavio_free(output.prompt); }
};

using TemplateLimitChecks = ArgumentChecks<TemplateLimits>;
TEST_P(TemplateLimitChecks, Checked) { check(); }

using T = TemplateLimits;
INSTANTIATE_TEST_SUITE_P(
    Cases, TemplateLimitChecks,
    ::testing::Values(
        ArgumentCase<T>{"MessageCountMin", [](T& r) { r.input.message_count = INT32_MIN; }, kRefused},
        ArgumentCase<T>{"MessageCountMaxWithoutMessages",
                        [](T& r) {
                            // Both fields change together: with the two real messages still in
                            // place, a count of INT32_MAX would send the check loop past the end
                            // of the array.
                            r.input.messages = nullptr;
                            r.input.message_count = INT32_MAX;
                        },
                        kRefused},
        ArgumentCase<T>{"SecondContentCountMin", [](T& r) { r.messages[1].content_count = INT64_MIN; }, kRefused},
        ArgumentCase<T>{"SecondContentCountMaxWithoutContents",
                        [](T& r) {
                            // The damage is in the second message, so the check has to go on after
                            // a good first one. content_count is 64 bits wide, hence the INT64
                            // limits.
                            r.messages[1].contents = nullptr;
                            r.messages[1].content_count = INT64_MAX;
                        },
                        kRefused},
        ArgumentCase<T>{"TextsNotUtf8",
                        [](T& r) { r.parts[0].value = r.messages[0].role = r.input.tools = kNotUtf8; },
                        kForwarded}),
    CaseName());

// One record covers two entry points. The rerank flag chooses the call, and preset and release
// follow the same flag, so a case must set it before it edits rerank_input.
struct EmbeddingLimits {
    int64_t ids[4] = {1, 2, 3, 4};
    const char* documents[2] = {"first", "second"};
    bool rerank = false;
    // The four ids form one row: batch_size 1 and seq_len 4.
    kavio_EmbeddingEncodeInput encode_input{ids, nullptr, nullptr, 1, 4};
    // The outputs start with a made-up pointer and sevens, so all_zero fails unless the call
    // cleared them.
    kavio_EmbeddingEncodeOutput encode_output{reinterpret_cast<float*>(std::uintptr_t{0x5}), 7, 7};
    kavio_EmbeddingRerankInput rerank_input{"query", documents, 2};
    kavio_EmbeddingRerankOutput rerank_output{reinterpret_cast<float*>(std::uintptr_t{0x5}), 7};
    kavio_Embedding* handle = nullptr;

    void prepare(EntryPointTest& test) { handle = test.open_embedding(); }
    int call() {
        return rerank ? kavio_embedding_rerank(handle, &rerank_input, &rerank_output)
                      : kavio_embedding_encode(handle, &encode_input, &encode_output);
    }
    bool preset() const {
        return rerank ? all_zero(rerank_output) : all_zero(encode_output);
    }
    void release() {
        // Only the output of the call that was made may be freed; the other one still holds its
        // made-up pointer 0x5.
        kavio_free(rerank ? static_cast<void*>(rerank_output.scores) : encode_output.embeddings);
    }
};

using EmbeddingLimitChecks = ArgumentChecks<EmbeddingLimits>;
TEST_P(EmbeddingLimitChecks, Checked) { check(); }

using E = EmbeddingLimits;
INSTANTIATE_TEST_SUITE_P(
    Cases, EmbeddingLimitChecks,
    ::testing::Values(
        ArgumentCase<E>{"BatchMin", [](E& r) { r.encode_input.batch_size = INT32_MIN; }, kRefused},
        ArgumentCase<E>{"SequenceMin", [](E& r) { r.encode_input.seq_len = INT32_MIN; }, kRefused},
        // The product overflows 32 bits: the runtime must not compute it; the
        // backend (here failing on purpose) judges the shape.
        ArgumentCase<E>{"BatchAndSequenceMax",
                        [](E& r) {
                            // 2147483647 squared is about 4.6e18, far beyond 32 bits, and only
                            // four ids exist behind the pointer. Nothing on the way to the backend
                            // may multiply the sizes or read the ids.
                            r.encode_input.batch_size = r.encode_input.seq_len = INT32_MAX;
                            // The scripted failure doubles as proof of arrival: a refusal would
                            // give KAVIO_ERROR_INVALID_ARGUMENT, so KAVIO_ERROR_EMBEDDING can be
                            // told apart as the backend's answer.
                            script().status = KAVIO_ERROR_EMBEDDING;
                        },
                        KAVIO_ERROR_EMBEDDING},
        ArgumentCase<E>{"DocumentCountMin",
                        [](E& r) {
                            r.rerank = true;
                            r.rerank_input.document_count = INT32_MIN;
                        },
                        kRefused},
        ArgumentCase<E>{"DocumentCountMaxWithoutDocuments",
                        [](E& r) {
                            r.rerank = true;
                            // NULL with a positive count is refused, so no document is read.
                            r.rerank_input.documents = nullptr;
                            r.rerank_input.document_count = INT32_MAX;
                        },
                        kRefused},
        ArgumentCase<E>{"TextsNotUtf8",
                        [](E& r) {
                            r.rerank = true;
                            // Only the second document is changed, which leaves a mix of a good
                            // and a bad text beside the bad query.
                            r.rerank_input.query = r.documents[1] = kNotUtf8;
                        },
                        kForwarded}),
    CaseName());

// Ids that are not UTF-8, or only almost a registered id, name no plugin.
class UnknownPluginIds : public EntryPointTest, public ::testing::WithParamInterface<const char*> {};

// The same id goes to four entry points, which have to agree that it names no plugin. The creates
// and the modalities call return the error code, while the version call can only answer with NULL.
TEST_P(UnknownPluginIds, AreInvalidPluginEverywhere) {
    kavio_LlmCreateInput llm = llm_create_input(GetParam());
    kavio_LLM* llm_handle = nullptr;
    EXPECT_EQ(kavio_llm_create(&llm, &llm_handle), KAVIO_ERROR_INVALID_PLUGIN);
    kavio_EmbeddingCreateInput embedding = embedding_create_input(GetParam());
    kavio_Embedding* embedding_handle = nullptr;
    EXPECT_EQ(kavio_embedding_create(&embedding, &embedding_handle), KAVIO_ERROR_INVALID_PLUGIN);
    // Starts at 7 so that the zero expected below must have been written by the failing call.
    uint32_t modalities = 7;
    EXPECT_EQ(kavio_get_plugin_modalities(GetParam(), &modalities), KAVIO_ERROR_INVALID_PLUGIN);
    EXPECT_EQ(modalities, 0u);
    EXPECT_EQ(kavio_get_plugin_version(GetParam()), nullptr);
    // Not one of the calls may have got as far as making a backend.
    EXPECT_EQ(backends_created(), 0);
}

// Ids are compared exactly: a trailing space, an extra byte or upper case each make a different
// id, with no trimming or case folding.
INSTANTIATE_TEST_SUITE_P(Ids, UnknownPluginIds,
                         ::testing::Values(kNotUtf8, "scripted ", "scripted\xC3", "SCRIPTED"));

}  // namespace
}  // namespace kavio_test
