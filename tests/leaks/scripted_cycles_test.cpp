// Create/destroy cycles through linked-in plugins: models that generate,
// stream and fail between create and destroy, creates the backend refuses,
// and the hand-written tables whose slots throw. Every backend made is
// deleted and every table handed out comes back.
#include <string>

#include "entry_fixture.hpp"

namespace kavio_test {
namespace {

using ScriptedCycles = EntryPointTest;

// Even, so the tests that alternate two statuses by cycle % 2 run each 25 times; the four faults
// taken by cycle % 4 get 13, 13, 12 and 12 cycles.
constexpr int kCycles = 50;

bool keep_going(const char*, void*) { return true; }

// The expected status is whatever the caller put in the script, so a scripted failure passes here
// too. EXPECT rather than ASSERT lets a mismatch fall through to the free, and the zeroed output
// keeps the text pointer null if the call never sets it.
void generate_and_release(kavio_LLM* llm) {
    kavio_LlmGenerateInput in{};
    in.prompt = "Hi";
    in.on_token = &keep_going;
    kavio_LlmGenerateOutput out{};
    EXPECT_EQ(kavio_llm_generate(llm, &in, &out), script().generation.status);
    kavio_free(out.text);
}

TEST_F(ScriptedCycles, ModelsMadeUsedAndDestroyedLeaveNothing) {
    // In UTF-8, C3 A9 is one character split over two pieces, while E2 82 is the start of a
    // three-byte character whose last byte never comes.
    script().generation.pieces = {"a", "\xC3", "\xA9", "\xE2\x82"};  // ends incomplete
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        script().generation.status = cycle % 2 == 0 ? KAVIO_OK : KAVIO_ERROR_GENERATION;
        kavio_LlmCreateInput llm_in = llm_create_input();
        kavio_LLM* llm = nullptr;
        // ASSERT ends the test here, since the calls below need a real handle.
        ASSERT_EQ(kavio_llm_create(&llm_in, &llm), KAVIO_OK);
        generate_and_release(llm);
        kavio_LlmApplyChatTemplateInput tin{};
        kavio_LlmApplyChatTemplateOutput tout{};
        EXPECT_EQ(kavio_llm_apply_chat_template(llm, &tin, &tout), KAVIO_OK);
        kavio_free(tout.prompt);

        kavio_EmbeddingCreateInput emb_in = embedding_create_input();
        kavio_Embedding* embedding = nullptr;
        ASSERT_EQ(kavio_embedding_create(&emb_in, &embedding), KAVIO_OK);
        const int64_t ids[2] = {1, 2};
        kavio_EmbeddingEncodeInput ein{ids, nullptr, nullptr, 1, 2};
        kavio_EmbeddingEncodeOutput eout{};
        EXPECT_EQ(kavio_embedding_encode(embedding, &ein, &eout), KAVIO_OK);
        kavio_free(eout.embeddings);

        // Both handles are alive together up to this point, and their results were freed before
        // either is destroyed.
        EXPECT_EQ(kavio_llm_destroy(llm), KAVIO_OK);
        EXPECT_EQ(kavio_embedding_destroy(embedding), KAVIO_OK);
    }
    // One LLM and one embedding backend per cycle, 100 in all; failed generations don't change the
    // count.
    EXPECT_EQ(backends_created(), 2 * kCycles);
    EXPECT_EQ(backends_destroyed(), 2 * kCycles);
}

TEST_F(ScriptedCycles, RefusedCreatesDeleteTheirBackends) {
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        script().create_status = cycle % 2 == 0 ? KAVIO_ERROR_MODEL_LOAD : KAVIO_ERROR_OUT_OF_MEMORY;
        kavio_LlmCreateInput llm_in = llm_create_input();
        kavio_LLM* llm = nullptr;
        EXPECT_EQ(kavio_llm_create(&llm_in, &llm), script().create_status);
        kavio_VlmCreateInput vlm_in = vlm_create_input();
        kavio_VLM* vlm = nullptr;
        EXPECT_EQ(kavio_vlm_create(&vlm_in, &vlm), script().create_status);
        kavio_EmbeddingCreateInput emb_in = embedding_create_input();
        kavio_Embedding* embedding = nullptr;
        EXPECT_EQ(kavio_embedding_create(&emb_in, &embedding), script().create_status);
        // A plugin without the kind and an unknown plugin make nothing.
        kavio_LlmCreateInput none = llm_create_input(kEmptyPlugin);
        // The refusing create_status is still set, yet a different code is expected here and for
        // the unknown plugin.
        EXPECT_EQ(kavio_llm_create(&none, &llm), KAVIO_ERROR_NOT_SUPPORTED);
        kavio_LlmCreateInput unknown = llm_create_input("no-such-plugin");
        EXPECT_EQ(kavio_llm_create(&unknown, &llm), KAVIO_ERROR_INVALID_PLUGIN);
    }
    // The LLM, VLM and embedding creates count although refused, 150 in all; the last two creates
    // of each cycle must add nothing.
    EXPECT_EQ(backends_created(), 3 * kCycles);
    EXPECT_EQ(backends_destroyed(), 3 * kCycles);
}

TEST_F(ScriptedCycles, ThrowingTableSlotsGiveEveryTableBack) {
    const Fault faults[] = {Fault::runtime_error, Fault::bad_alloc, Fault::non_standard, Fault::none};
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        // The fault stays set for the whole cycle, through create, generate and destroy of both
        // kinds.
        script().fault = faults[cycle % 4];
        kavio_LlmCreateInput llm_in = llm_create_input(kRawTablePlugin);
        kavio_LLM* llm = nullptr;
        const int32_t status = kavio_llm_create(&llm_in, &llm);
        // Either outcome of the create is accepted, as is any generate status; what counts is the
        // table balance at the end of the cycle.
        if (status == KAVIO_OK) {
            kavio_LlmGenerateInput in{};
            in.prompt = "Hi";
            kavio_LlmGenerateOutput out{};
            kavio_llm_generate(llm, &in, &out);
            kavio_free(out.text);
            EXPECT_EQ(kavio_llm_destroy(llm), KAVIO_OK);
        }
        kavio_EmbeddingCreateInput emb_in = embedding_create_input(kRawTablePlugin);
        kavio_Embedding* embedding = nullptr;
        if (kavio_embedding_create(&emb_in, &embedding) == KAVIO_OK) {
            EXPECT_EQ(kavio_embedding_destroy(embedding), KAVIO_OK);
        }
        // Checked in every cycle so that the first failure points to its fault: cycle 6 gives 6 %
        // 4 = 2, non_standard.
        EXPECT_EQ(raw_tables_alive(), 0) << "cycle " << cycle;
    }
}

}  // namespace
}  // namespace kavio_test
