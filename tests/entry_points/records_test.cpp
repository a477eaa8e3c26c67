// Every operation hands the backend the caller's own records and gives the
// caller the backend's status unchanged. Generation with a callback is the
// exception: the backend sees a copy that carries the runtime's relay.
#include <ostream>
#include <string>

#include "entry_fixture.hpp"

namespace kavio_test {
namespace {

// Placed in the script and expected back unchanged, so it must differ from KAVIO_OK for the test
// to prove anything.
constexpr int kBackendCode = KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED;

// What one call passed and got back. The pointers are null where the operation takes no such
// record. They serve as identities to compare with the recorded call and must not be dereferenced,
// because the records are locals that have ended by then.
struct Sent {
    int status;
    const void* input;
    const void* output;
};

// One row per operation. The operation string must equal the name the scripted backend records,
// since the tests compare the two and also build the expected error text from it.
struct Forwarding {
    const char* operation;
    Sent (*send)(EntryPointTest& test);
};

// GoogleTest finds this by argument-dependent lookup and prints the operation name for a failing
// parameter instead of its raw bytes.
void PrintTo(const Forwarding& f, std::ostream* os) { *os << f.operation; }

// A create of a valid record, the handle destroyed again.
template <typename Input, typename Handle>
Sent create(Input (*make)(const char*), int32_t (*create)(const Input*, Handle**), int32_t (*destroy)(Handle*)) {
    const Input in = make(kScriptedPlugin);
    Handle* h = nullptr;
    const int status = create(&in, &h);
    // The test that scripts a failing create comes through here too, so destroy is skipped when no
    // handle came back.
    if (h != nullptr) destroy(h);
    return Sent{status, &in, nullptr};
}

// An operation that takes no record.
template <typename Handle>
Sent act(int32_t (*entry)(Handle*), Handle* h) {
    return Sent{entry(h), nullptr, nullptr};
}

// An operation that fills one output record.
template <typename Handle, typename Output>
Sent query(int32_t (*entry)(Handle*, Output*), Handle* h) {
    Output out{};
    return Sent{entry(h, &out), nullptr, &out};
}

// An operation with an input and an output record; the buffer the output
// owns, if any, is freed.
template <typename Handle, typename Input, typename Output, typename Owned = void>
Sent exchange(int32_t (*entry)(Handle*, const Input*, Output*), Handle* h, const Input& in,
              Owned* Output::*owned = nullptr) {
    // The result is a member pointer's target when one is given: the caller names the field to
    // free, such as text or prompt. With that argument left out, Owned cannot be deduced and falls
    // back to void, and the null pointer means there is nothing to free.
    Output out{};
    const int status = entry(h, &in, &out);
    if (owned != nullptr) kavio_free(out.*owned);
    return Sent{status, &in, &out};
}

// Rows whose lambda opens a handle do so inside send, so whatever the script holds at that moment
// applies to the opening as well as to the operation itself.
const Forwarding kForwardings[] = {
    {"llm.create", [](EntryPointTest&) { return create(llm_create_input, kavio_llm_create, kavio_llm_destroy); }},
    {"llm.generate",
     [](EntryPointTest& test) {
         // The third field, the token callback, is null. With a callback the backend would receive
         // a copy, and the address comparison would fail.
         const kavio_LlmGenerateInput in{"Hi", nullptr, nullptr, nullptr, nullptr, 0};
         return exchange(kavio_llm_generate, test.open_llm(), in, &kavio_LlmGenerateOutput::text);
     }},
    {"llm.apply_chat_template",
     [](EntryPointTest& test) {
         // The temporary input lives until the end of the full expression, so its address stays
         // valid for the whole call.
         return exchange(kavio_llm_apply_chat_template, test.open_llm(), kavio_LlmApplyChatTemplateInput{},
                         &kavio_LlmApplyChatTemplateOutput::prompt);
     }},
    {"llm.load_kv_cache",
     [](EntryPointTest& test) {
         // No owned field is named, so nothing is freed after the call.
         return exchange(kavio_llm_load_kv_cache, test.open_llm(), kavio_KvCacheLoadInput{"state.bin"});
     }},
    {"llm.save_kv_cache",
     [](EntryPointTest& test) {
         return exchange(kavio_llm_save_kv_cache, test.open_llm(), kavio_KvCacheSaveInput{"state.bin"});
     }},
    {"llm.get_model_info", [](EntryPointTest& test) { return query(kavio_llm_get_model_info, test.open_llm()); }},
    {"llm.get_runtime_stats",
     [](EntryPointTest& test) { return query(kavio_llm_get_runtime_stats, test.open_llm()); }},
    {"llm.reset", [](EntryPointTest& test) { return act(kavio_llm_reset, test.open_llm()); }},
    {"vlm.create", [](EntryPointTest&) { return create(vlm_create_input, kavio_vlm_create, kavio_vlm_destroy); }},
    {"vlm.generate",
     [](EntryPointTest& test) {
         const kavio_VlmGenerateInput in{"Hi", nullptr, nullptr, nullptr};
         return exchange(kavio_vlm_generate, test.open_vlm(), in, &kavio_VlmGenerateOutput::text);
     }},
    {"vlm.apply_chat_template",
     [](EntryPointTest& test) {
         return exchange(kavio_vlm_apply_chat_template, test.open_vlm(), kavio_VlmApplyChatTemplateInput{},
                         &kavio_VlmApplyChatTemplateOutput::prompt);
     }},
    {"vlm.get_capabilities",
     [](EntryPointTest& test) { return query(kavio_vlm_get_capabilities, test.open_vlm()); }},
    {"vlm.get_runtime_stats",
     [](EntryPointTest& test) { return query(kavio_vlm_get_runtime_stats, test.open_vlm()); }},
    {"vlm.reset", [](EntryPointTest& test) { return act(kavio_vlm_reset, test.open_vlm()); }},
    {"embedding.create",
     [](EntryPointTest&) { return create(embedding_create_input, kavio_embedding_create, kavio_embedding_destroy); }},
    {"embedding.encode",
     [](EntryPointTest& test) {
         const int64_t ids[2] = {3, 4};
         kavio_EmbeddingEncodeInput in{};
         in.input_ids = ids;
         // One row of two ids matches the two elements of the array above.
         in.batch_size = 1;
         in.seq_len = 2;
         return exchange(kavio_embedding_encode, test.open_embedding(), in, &kavio_EmbeddingEncodeOutput::embeddings);
     }},
    {"embedding.rerank",
     [](EntryPointTest& test) {
         const char* docs[2] = {"a", "b"};
         const kavio_EmbeddingRerankInput in{"query", docs, 2};
         return exchange(kavio_embedding_rerank, test.open_embedding(), in, &kavio_EmbeddingRerankOutput::scores);
     }},
    {"embedding.get_runtime_stats",
     [](EntryPointTest& test) { return query(kavio_embedding_get_runtime_stats, test.open_embedding()); }},
};

class RecordForwarding : public EntryPointTest,
                         public ::testing::WithParamInterface<Forwarding> {};

TEST_P(RecordForwarding, BackendSeesTheCallersRecords) {
    const Sent sent = GetParam().send(*this);
    ASSERT_EQ(sent.status, KAVIO_OK) << last_error();
    // The log is copied out, and its last entry is the operation under test; a create recorded
    // while the handle was opened comes earlier.
    const std::vector<Call> calls = recorded_calls();
    ASSERT_FALSE(calls.empty());
    const Call& seen = calls.back();
    EXPECT_EQ(seen.operation, GetParam().operation);
    // Compares addresses, not contents: equal pointers prove that the backend got the caller's
    // record and not a copy. For operations without a record both sides are null.
    EXPECT_EQ(seen.input, sent.input);
    EXPECT_EQ(seen.output, sent.output);
}

TEST_P(RecordForwarding, BackendCodeReachesTheCallerWithItsMessage) {
    const bool is_create = std::string(GetParam().operation).find(".create") != std::string::npos;
    // Set for create rows alone. In the other rows a failing create would stop the handle from
    // opening, and the operation would not be reached.
    if (is_create) script().create_status = kBackendCode;
    // Ordinary operations return script().status, while generation returns its own
    // generation.status, so both are set to cover every row with one test.
    script().status = kBackendCode;
    script().generation.status = kBackendCode;
    // With an old message in place, the final check shows that the failing call replaced it and
    // did not merely leave something behind.
    plant_last_error();
    const Sent sent = GetParam().send(*this);
    EXPECT_EQ(sent.status, kBackendCode);
    EXPECT_EQ(last_error(), status_text(GetParam().operation, kBackendCode));
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, RecordForwarding, ::testing::ValuesIn(kForwardings),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "llm.get_model_info" becomes "llm_get_model_info".
                             std::string name = info.param.operation;
                             for (char& ch : name) {
                                 if (ch == '.') ch = '_';
                             }
                             return name;
                         });

// Does not ask for a stop, so generation runs through all the scripted pieces.
bool keep_going(const char*, void*) { return true; }

// Covers the one case where the backend must not see the caller's input record. The config and
// user data are members so that their addresses outlive the call and can be compared afterwards.
class CallbackRelay : public EntryPointTest {
protected:
    // Generates with a callback: the backend sees a copy of the input that
    // carries the runtime's relay, and the caller's prompt, config and output.
    template <typename Handle, typename Input, typename Output>
    void expect_relayed_copy(int32_t (*generate)(Handle*, const Input*, Output*), Handle* h, const Input& in) {
        Output out{};
        // A fatal assertion here leaves only this helper, which is enough because the tests do
        // nothing after calling it.
        ASSERT_EQ(generate(h, &in, &out), KAVIO_OK);
        // Frees the text the output owns. The record itself stays alive, so its address can still
        // be compared below.
        kavio_free(out.text);

        const Call seen = recorded_calls().back();
        EXPECT_NE(seen.input, &in);
        EXPECT_NE(seen.on_token, in.on_token);
        EXPECT_NE(seen.user_data, in.user_data);
        // Without this check, a copy that simply dropped the callback would pass the inequality
        // test above.
        EXPECT_NE(seen.on_token, nullptr);
        // Pointer comparison again: the copy is shallow, so prompt and config still point at the
        // caller's own data.
        EXPECT_EQ(seen.prompt, in.prompt);
        EXPECT_EQ(seen.config, in.config);
        EXPECT_EQ(seen.output, &out);
    }

    const kavio_GenerationConfig config_{};
    int user_data_ = 0;
};

TEST_F(CallbackRelay, LlmGenerationWithCallbackHandsTheBackendACopy) {
    const kavio_LlmGenerateInput in{"Hi", &config_, &keep_going, &user_data_, nullptr, 0};
    expect_relayed_copy(kavio_llm_generate, open_llm(), in);
}

TEST_F(CallbackRelay, VlmGenerationWithCallbackHandsTheBackendACopy) {
    const kavio_VlmGenerateInput in{"Hi", &config_, &keep_going, &user_data_};
    expect_relayed_copy(kavio_vlm_generate, open_vlm(), in);
}

}  // namespace
}  // namespace kavio_test
