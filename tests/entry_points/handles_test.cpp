// Handle checks shared by every entry point that takes a handle: NULL,
// destroyed, made-up and other-kind handles are told apart, and a rejected
// handle of another kind stays usable.
#include <ostream>
#include <string>

#include "entry_fixture.hpp"

namespace kavio_test {
namespace {

enum class Kind { llm, vlm, embedding };

struct HandleCall {
    // Expected prefix of the error text, source of the test name, and the string by which
    // is_destroy() recognises destroy calls. Renaming a row affects all three.
    const char* frame;
    Kind kind;
    int (*call)(void* handle);  // valid records, only the handle varies
};

void PrintTo(const HandleCall& c, std::ostream* os) { *os << c.frame; }

// These casts only change the static type. The tests pass handles of the wrong kind through them
// on purpose, and the registry has to notice.
kavio_LLM* as_llm(void* h) { return static_cast<kavio_LLM*>(h); }
kavio_VLM* as_vlm(void* h) { return static_cast<kavio_VLM*>(h); }
kavio_Embedding* as_embedding(void* h) { return static_cast<kavio_Embedding*>(h); }

// Each row builds the smallest request that is valid apart from the handle, so a rejection can
// only come from the handle check. Output memory is freed whatever the status, so a call that
// unexpectedly succeeds does not leak. A new entry point that takes a handle needs a row here to
// be covered by the four tests below.
const HandleCall kCalls[] = {
    {"llm.destroy", Kind::llm, [](void* h) { return kavio_llm_destroy(as_llm(h)); }},
    {"llm.generate", Kind::llm,
     [](void* h) {
         kavio_LlmGenerateInput in{};
         in.prompt = "Hi";
         kavio_LlmGenerateOutput out{};
         const int status = kavio_llm_generate(as_llm(h), &in, &out);
         kavio_free(out.text);
         return status;
     }},
    {"llm.apply_chat_template", Kind::llm,
     [](void* h) {
         kavio_LlmApplyChatTemplateInput in{};
         kavio_LlmApplyChatTemplateOutput out{};
         const int status = kavio_llm_apply_chat_template(as_llm(h), &in, &out);
         kavio_free(out.prompt);
         return status;
     }},
    {"llm.load_kv_cache", Kind::llm,
     [](void* h) {
         kavio_KvCacheLoadInput in{"state.bin"};
         return kavio_llm_load_kv_cache(as_llm(h), &in, nullptr);
     }},
    {"llm.save_kv_cache", Kind::llm,
     [](void* h) {
         kavio_KvCacheSaveInput in{"state.bin"};
         return kavio_llm_save_kv_cache(as_llm(h), &in, nullptr);
     }},
    {"llm.get_model_info", Kind::llm,
     [](void* h) {
         kavio_LlmModelInfo info{};
         return kavio_llm_get_model_info(as_llm(h), &info);
     }},
    {"llm.get_runtime_stats", Kind::llm,
     [](void* h) {
         kavio_LlmRuntimeStats stats{};
         return kavio_llm_get_runtime_stats(as_llm(h), &stats);
     }},
    {"llm.reset", Kind::llm, [](void* h) { return kavio_llm_reset(as_llm(h)); }},
    {"llm.cancel", Kind::llm, [](void* h) { return kavio_llm_cancel(as_llm(h)); }},
    {"llm.set_logit_bias", Kind::llm,
     [](void* h) {
         // An empty list, written as a null pointer with a count of 0, keeps the record valid
         // without any entries.
         const kavio_LogitBiasInput in{nullptr, 0};
         return kavio_llm_set_logit_bias(as_llm(h), &in);
     }},
    {"vlm.destroy", Kind::vlm, [](void* h) { return kavio_vlm_destroy(as_vlm(h)); }},
    {"vlm.generate", Kind::vlm,
     [](void* h) {
         kavio_VlmGenerateInput in{};
         in.prompt = "Hi";
         kavio_VlmGenerateOutput out{};
         const int status = kavio_vlm_generate(as_vlm(h), &in, &out);
         kavio_free(out.text);
         return status;
     }},
    {"vlm.get_capabilities", Kind::vlm,
     [](void* h) {
         kavio_VlmCapabilities caps{};
         return kavio_vlm_get_capabilities(as_vlm(h), &caps);
     }},
    {"vlm.apply_chat_template", Kind::vlm,
     [](void* h) {
         kavio_VlmApplyChatTemplateInput in{};
         kavio_VlmApplyChatTemplateOutput out{};
         const int status = kavio_vlm_apply_chat_template(as_vlm(h), &in, &out);
         kavio_free(out.prompt);
         return status;
     }},
    {"vlm.get_runtime_stats", Kind::vlm,
     [](void* h) {
         kavio_VlmRuntimeStats stats{};
         return kavio_vlm_get_runtime_stats(as_vlm(h), &stats);
     }},
    {"vlm.reset", Kind::vlm, [](void* h) { return kavio_vlm_reset(as_vlm(h)); }},
    {"vlm.cancel", Kind::vlm, [](void* h) { return kavio_vlm_cancel(as_vlm(h)); }},
    {"vlm.set_logit_bias", Kind::vlm,
     [](void* h) {
         const kavio_LogitBiasInput in{nullptr, 0};
         return kavio_vlm_set_logit_bias(as_vlm(h), &in);
     }},
    {"embedding.destroy", Kind::embedding,
     [](void* h) { return kavio_embedding_destroy(as_embedding(h)); }},
    {"embedding.encode", Kind::embedding,
     [](void* h) {
         const int64_t ids[1] = {3};
         kavio_EmbeddingEncodeInput in{};
         in.input_ids = ids;
         in.batch_size = 1;
         in.seq_len = 1;
         kavio_EmbeddingEncodeOutput out{};
         const int status = kavio_embedding_encode(as_embedding(h), &in, &out);
         kavio_free(out.embeddings);
         return status;
     }},
    {"embedding.rerank", Kind::embedding,
     [](void* h) {
         const char* docs[1] = {"doc"};
         kavio_EmbeddingRerankInput in{"query", docs, 1};
         kavio_EmbeddingRerankOutput out{};
         const int status = kavio_embedding_rerank(as_embedding(h), &in, &out);
         kavio_free(out.scores);
         return status;
     }},
    {"embedding.get_runtime_stats", Kind::embedding,
     [](void* h) {
         kavio_EmbeddingRuntimeStats stats{};
         return kavio_embedding_get_runtime_stats(as_embedding(h), &stats);
     }},
    {"embedding.cancel", Kind::embedding,
     [](void* h) { return kavio_embedding_cancel(as_embedding(h)); }},
};

// Goes by the frame text: "vlm.destroy" matches, "vlm.reset" does not.
bool is_destroy(const HandleCall& c) {
    return std::string(c.frame).find(".destroy") != std::string::npos;
}

// Destroy calls say "already destroyed" where the others say "destroyed". The texts are compared
// in full, so the two wordings must be kept apart.
std::string stale_text(const HandleCall& c) {
    return std::string(c.frame) +
           (is_destroy(c) ? ": handle is stale, already destroyed, or of the wrong model kind"
                          : ": handle is stale, destroyed, or of the wrong model kind");
}

class HandleChecks : public EntryPointTest, public ::testing::WithParamInterface<HandleCall> {
protected:
    // Goes through the fixture's open functions, so the handle is cleaned up in TearDown even when
    // a test stops early.
    void* open(Kind kind) {
        switch (kind) {
            case Kind::llm:
                return open_llm();
            case Kind::vlm:
                return open_vlm();
            case Kind::embedding:
                return open_embedding();
        }
        return nullptr;
    }

    // A live handle of this kind still reaches its backend.
    static int use(Kind kind, void* h) {
        switch (kind) {
            case Kind::llm:
                return kavio_llm_reset(as_llm(h));
            case Kind::vlm:
                return kavio_vlm_reset(as_vlm(h));
            // The call table has no reset for embeddings, so reading the runtime stats takes its
            // place as a harmless call on a live handle.
            case Kind::embedding: {
                kavio_EmbeddingRuntimeStats stats{};
                return kavio_embedding_get_runtime_stats(as_embedding(h), &stats);
            }
        }
        return KAVIO_ERROR_UNKNOWN;
    }
};

// Null gets its own code, not initialized, while the other bad handles in this suite get invalid
// argument.
TEST_P(HandleChecks, NullHandleIsNotInitialized) {
    plant_last_error();
    EXPECT_EQ(GetParam().call(nullptr), KAVIO_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(last_error(), std::string(GetParam().frame) + ": handle is NULL");
}

TEST_P(HandleChecks, DestroyedHandleIsRejected) {
    void* handle = open(GetParam().kind);
    ASSERT_NE(handle, nullptr);
    // Destroyed directly, but the fixture still lists the handle. TearDown destroys it a second
    // time and ignores the rejection.
    switch (GetParam().kind) {
        case Kind::llm:
            ASSERT_EQ(kavio_llm_destroy(as_llm(handle)), KAVIO_OK);
            break;
        case Kind::vlm:
            ASSERT_EQ(kavio_vlm_destroy(as_vlm(handle)), KAVIO_OK);
            break;
        case Kind::embedding:
            ASSERT_EQ(kavio_embedding_destroy(as_embedding(handle)), KAVIO_OK);
            break;
    }
    ASSERT_EQ(backends_destroyed(), 1);
    // Counted after the destroy, so whatever that call recorded is not mistaken for activity of
    // the call under test.
    const std::size_t calls_before = recorded_calls().size();

    EXPECT_EQ(GetParam().call(handle), KAVIO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), stale_text(GetParam()));
    // An unchanged count means the stale handle was stopped before any backend was reached. The
    // deletion count staying at 1 rules out a second delete, which matters most for the destroy
    // rows.
    EXPECT_EQ(recorded_calls().size(), calls_before);
    EXPECT_EQ(backends_destroyed(), 1);
}

TEST_P(HandleChecks, MadeUpHandleIsRejected) {
    // Keeps one live handle in the registry, so the made-up value is refused although a genuine
    // handle of the right kind exists.
    open(GetParam().kind);
    // The upper half is generation 1 and the lower half is the slot plus one: 0x63 is 99, hence
    // slot 98. The first handle ever issued, 0x100000001, is slot 0 by the same rule.
    void* made_up = reinterpret_cast<void*>(std::uintptr_t{0x0000000100000063});  // slot 98
    EXPECT_EQ(GetParam().call(made_up), KAVIO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), stale_text(GetParam()));
}

TEST_P(HandleChecks, HandleOfAnotherKindIsRejectedAndStaysUsable) {
    // Always differs from the kind under test: llm rows get an embedding handle, vlm and embedding
    // rows get an llm handle.
    const Kind other = GetParam().kind == Kind::llm ? Kind::embedding : Kind::llm;
    void* foreign = open(other);
    ASSERT_NE(foreign, nullptr);
    const std::size_t calls_before = recorded_calls().size();

    EXPECT_EQ(GetParam().call(foreign), KAVIO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), stale_text(GetParam()));
    EXPECT_EQ(recorded_calls().size(), calls_before);
    // For the destroy rows this is the main point: a destroy of the wrong kind must leave the
    // foreign backend alive.
    EXPECT_EQ(backends_destroyed(), 0);
    // The rejected call must not have invalidated the handle, so a call of its own kind still
    // succeeds.
    EXPECT_EQ(use(other, foreign), KAVIO_OK);
}

INSTANTIATE_TEST_SUITE_P(EveryHandleCall, HandleChecks, ::testing::ValuesIn(kCalls),
                         [](const ::testing::TestParamInfo<HandleCall>& info) {
                             std::string name = info.param.frame;
                             // Dots are not allowed in GoogleTest names, so
                             // "embedding.get_runtime_stats" becomes
                             // "embedding_get_runtime_stats". Frames must stay unique, as
                             // duplicate names are refused.
                             for (char& ch : name) {
                                 if (ch == '.') ch = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace kavio_test
