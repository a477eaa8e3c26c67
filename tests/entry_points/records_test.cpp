// Every operation hands the backend the caller's own records and gives the
// caller the backend's status unchanged. Generation with a callback is the
// exception: the backend sees a copy that carries the runtime's relay.
#include <ostream>
#include <string>

#include "entry_fixture.hpp"

namespace kavio_test {
namespace {

constexpr int kBackendCode = KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED;

struct Sent {
    int status;
    const void* input;
    const void* output;
};

struct Forwarding {
    const char* operation;
    Sent (*send)(EntryPointTest& test);
};

void PrintTo(const Forwarding& f, std::ostream* os) { *os << f.operation; }

const Forwarding kForwardings[] = {
    {"llm.create",
     [](EntryPointTest&) {
         const kavio_LlmCreateInput in = llm_create_input();
         kavio_LLM* h = nullptr;
         const int status = kavio_llm_create(&in, &h);
         if (h != nullptr) kavio_llm_destroy(h);
         return Sent{status, &in, nullptr};
     }},
    {"llm.generate",
     [](EntryPointTest& test) {
         kavio_LLM* h = test.open_llm();
         const kavio_LlmGenerateInput in{"Hi", nullptr, nullptr, nullptr, nullptr, 0};
         kavio_LlmGenerateOutput out{};
         const int status = kavio_llm_generate(h, &in, &out);
         kavio_free(out.text);
         return Sent{status, &in, &out};
     }},
    {"llm.apply_chat_template",
     [](EntryPointTest& test) {
         kavio_LLM* h = test.open_llm();
         const kavio_LlmApplyChatTemplateInput in{};
         kavio_LlmApplyChatTemplateOutput out{};
         const int status = kavio_llm_apply_chat_template(h, &in, &out);
         kavio_free(out.prompt);
         return Sent{status, &in, &out};
     }},
    {"llm.load_kv_cache",
     [](EntryPointTest& test) {
         kavio_LLM* h = test.open_llm();
         const kavio_KvCacheLoadInput in{"state.bin"};
         kavio_KvCacheLoadOutput out{};
         return Sent{kavio_llm_load_kv_cache(h, &in, &out), &in, &out};
     }},
    {"llm.save_kv_cache",
     [](EntryPointTest& test) {
         kavio_LLM* h = test.open_llm();
         const kavio_KvCacheSaveInput in{"state.bin"};
         kavio_KvCacheSaveOutput out{};
         return Sent{kavio_llm_save_kv_cache(h, &in, &out), &in, &out};
     }},
    {"llm.get_model_info",
     [](EntryPointTest& test) {
         kavio_LLM* h = test.open_llm();
         kavio_LlmModelInfo info{};
         return Sent{kavio_llm_get_model_info(h, &info), nullptr, &info};
     }},
    {"llm.get_runtime_stats",
     [](EntryPointTest& test) {
         kavio_LLM* h = test.open_llm();
         kavio_LlmRuntimeStats stats{};
         return Sent{kavio_llm_get_runtime_stats(h, &stats), nullptr, &stats};
     }},
    {"llm.reset",
     [](EntryPointTest& test) { return Sent{kavio_llm_reset(test.open_llm()), nullptr, nullptr}; }},
    {"vlm.create",
     [](EntryPointTest&) {
         const kavio_VlmCreateInput in = vlm_create_input();
         kavio_VLM* h = nullptr;
         const int status = kavio_vlm_create(&in, &h);
         if (h != nullptr) kavio_vlm_destroy(h);
         return Sent{status, &in, nullptr};
     }},
    {"vlm.generate",
     [](EntryPointTest& test) {
         kavio_VLM* h = test.open_vlm();
         const kavio_VlmGenerateInput in{"Hi", nullptr, nullptr, nullptr};
         kavio_VlmGenerateOutput out{};
         const int status = kavio_vlm_generate(h, &in, &out);
         kavio_free(out.text);
         return Sent{status, &in, &out};
     }},
    {"vlm.apply_chat_template",
     [](EntryPointTest& test) {
         kavio_VLM* h = test.open_vlm();
         const kavio_VlmApplyChatTemplateInput in{};
         kavio_VlmApplyChatTemplateOutput out{};
         const int status = kavio_vlm_apply_chat_template(h, &in, &out);
         kavio_free(out.prompt);
         return Sent{status, &in, &out};
     }},
    {"vlm.get_capabilities",
     [](EntryPointTest& test) {
         kavio_VLM* h = test.open_vlm();
         kavio_VlmCapabilities caps{};
         return Sent{kavio_vlm_get_capabilities(h, &caps), nullptr, &caps};
     }},
    {"vlm.get_runtime_stats",
     [](EntryPointTest& test) {
         kavio_VLM* h = test.open_vlm();
         kavio_VlmRuntimeStats stats{};
         return Sent{kavio_vlm_get_runtime_stats(h, &stats), nullptr, &stats};
     }},
    {"vlm.reset",
     [](EntryPointTest& test) { return Sent{kavio_vlm_reset(test.open_vlm()), nullptr, nullptr}; }},
    {"embedding.create",
     [](EntryPointTest&) {
         const kavio_EmbeddingCreateInput in = embedding_create_input();
         kavio_Embedding* h = nullptr;
         const int status = kavio_embedding_create(&in, &h);
         if (h != nullptr) kavio_embedding_destroy(h);
         return Sent{status, &in, nullptr};
     }},
    {"embedding.encode",
     [](EntryPointTest& test) {
         kavio_Embedding* h = test.open_embedding();
         const int64_t ids[2] = {3, 4};
         kavio_EmbeddingEncodeInput in{};
         in.input_ids = ids;
         in.batch_size = 1;
         in.seq_len = 2;
         kavio_EmbeddingEncodeOutput out{};
         const int status = kavio_embedding_encode(h, &in, &out);
         kavio_free(out.embeddings);
         return Sent{status, &in, &out};
     }},
    {"embedding.rerank",
     [](EntryPointTest& test) {
         kavio_Embedding* h = test.open_embedding();
         const char* docs[2] = {"a", "b"};
         const kavio_EmbeddingRerankInput in{"query", docs, 2};
         kavio_EmbeddingRerankOutput out{};
         const int status = kavio_embedding_rerank(h, &in, &out);
         kavio_free(out.scores);
         return Sent{status, &in, &out};
     }},
    {"embedding.get_runtime_stats",
     [](EntryPointTest& test) {
         kavio_Embedding* h = test.open_embedding();
         kavio_EmbeddingRuntimeStats stats{};
         return Sent{kavio_embedding_get_runtime_stats(h, &stats), nullptr, &stats};
     }},
};

class RecordForwarding : public EntryPointTest,
                         public ::testing::WithParamInterface<Forwarding> {};

TEST_P(RecordForwarding, BackendSeesTheCallersRecords) {
    const Sent sent = GetParam().send(*this);
    ASSERT_EQ(sent.status, KAVIO_OK) << last_error();
    const std::vector<Call> calls = recorded_calls();
    ASSERT_FALSE(calls.empty());
    const Call& seen = calls.back();
    EXPECT_EQ(seen.operation, GetParam().operation);
    EXPECT_EQ(seen.input, sent.input);
    EXPECT_EQ(seen.output, sent.output);
}

TEST_P(RecordForwarding, BackendCodeReachesTheCallerWithoutText) {
    const bool is_create = std::string(GetParam().operation).find(".create") != std::string::npos;
    if (is_create) script().create_status = kBackendCode;
    script().status = kBackendCode;
    script().generation.status = kBackendCode;
    plant_last_error();
    const Sent sent = GetParam().send(*this);
    EXPECT_EQ(sent.status, kBackendCode);
    EXPECT_EQ(last_error(), "");
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, RecordForwarding, ::testing::ValuesIn(kForwardings),
                         [](const auto& info) {
                             std::string name = info.param.operation;
                             for (char& ch : name) {
                                 if (ch == '.') ch = '_';
                             }
                             return name;
                         });

bool keep_going(const char*, void*) { return true; }

class CallbackRelay : public EntryPointTest {};

TEST_F(CallbackRelay, LlmGenerationWithCallbackHandsTheBackendACopy) {
    kavio_LLM* h = open_llm();
    const kavio_GenerationConfig config{};
    int user_data = 0;
    const kavio_LlmGenerateInput in{"Hi", &config, &keep_going, &user_data, nullptr, 0};
    kavio_LlmGenerateOutput out{};
    ASSERT_EQ(kavio_llm_generate(h, &in, &out), KAVIO_OK);
    kavio_free(out.text);

    const Call seen = recorded_calls().back();
    EXPECT_NE(seen.input, &in);
    EXPECT_NE(seen.on_token, &keep_going);
    EXPECT_NE(seen.user_data, &user_data);
    EXPECT_NE(seen.on_token, nullptr);
    EXPECT_EQ(seen.prompt, in.prompt);
    EXPECT_EQ(seen.config, &config);
    EXPECT_EQ(seen.output, &out);
}

TEST_F(CallbackRelay, VlmGenerationWithCallbackHandsTheBackendACopy) {
    kavio_VLM* h = open_vlm();
    const kavio_GenerationConfig config{};
    int user_data = 0;
    const kavio_VlmGenerateInput in{"Hi", &config, &keep_going, &user_data};
    kavio_VlmGenerateOutput out{};
    ASSERT_EQ(kavio_vlm_generate(h, &in, &out), KAVIO_OK);
    kavio_free(out.text);

    const Call seen = recorded_calls().back();
    EXPECT_NE(seen.input, &in);
    EXPECT_NE(seen.on_token, &keep_going);
    EXPECT_NE(seen.user_data, &user_data);
    EXPECT_NE(seen.on_token, nullptr);
    EXPECT_EQ(seen.prompt, in.prompt);
    EXPECT_EQ(seen.config, &config);
    EXPECT_EQ(seen.output, &out);
}

}  // namespace
}  // namespace kavio_test
