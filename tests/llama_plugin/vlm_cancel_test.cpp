// Cancelling a multimodal generation: a hook that refuses the prompt ends the
// call as a refusing token callback would, a cancel between tokens stops
// before the next one, and the handle answers normally afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oracle_chain.hpp"
#include "vlm_session.hpp"

namespace llama_e2e {
namespace {

namespace fx = kavio::fixtures;

using VlmCancel = VlmSession;

// Lets other kinds of progress pass and refuses a prompt report, counting it through user_data, so
// the test can tell a refusal that ended the call from a hook that never ran.
bool refuse_prompt(void* user_data, int32_t kind, const void*, int64_t, int64_t) {
    if (kind != KAVIO_PROGRESS_PROMPT) return true;
    ++*static_cast<int*>(user_data);
    return false;
}

struct CancelOnPiece {
    kavio_VLM* handle;
    std::vector<std::string> pieces;
};

// Returns true even for the piece on which it cancels, so the finish reason "user" has to come
// from kavio_vlm_cancel and not from a refusing callback.
bool cancel_on_second_piece(const char* piece, void* user_data) {
    auto& state = *static_cast<CancelOnPiece*>(user_data);
    state.pieces.push_back(piece);
    if (state.pieces.size() == 2) {
        EXPECT_EQ(kavio_vlm_cancel(state.handle), KAVIO_OK);
    }
    return true;
}

TEST_F(VlmCancel, StopsInThePromptOrBetweenTokensAndTheNextCallRuns) {
    kavio_VLM* handle = load_vlm("mmproj_vision.gguf");
    ASSERT_NE(handle, nullptr);
    VlmRequest request;
    request.prompt = "Hello";
    request.no_config = true;

    int refusals = 0;
    kavio_set_progress(&refuse_prompt, &refusals);
    const VlmGeneration refused = vlm_generate(handle, request);
    // The hook is registered without naming a handle and would refuse the next prompt too, so it
    // is taken out before the generation that has to run to its end.
    kavio_set_progress(nullptr, nullptr);
    ASSERT_EQ(refused.status, KAVIO_OK) << captured_text();
    EXPECT_EQ(refusals, 1);
    EXPECT_EQ(refused.finish, "user");
    EXPECT_EQ(refused.text, "");
    EXPECT_EQ(refused.output.generated_tokens, 0);

    // A cancel between calls is forgotten.
    EXPECT_EQ(kavio_vlm_cancel(handle), KAVIO_OK);
    const VlmGeneration whole = vlm_generate(handle, request);
    ASSERT_EQ(whole.status, KAVIO_OK);
    EXPECT_EQ(whole.text, fx::kContinuationAfterHello);
    EXPECT_EQ(whole.finish, "eos");

    // The callback needs the handle in order to cancel from inside the running call, so it travels
    // in the state next to the collected pieces.
    CancelOnPiece state{handle, {}};
    kavio_VlmGenerateInput input{};
    input.prompt = "Hello";
    input.on_token = &cancel_on_second_piece;
    input.user_data = &state;
    kavio_VlmGenerateOutput output{};
    ASSERT_EQ(kavio_vlm_generate(handle, &input, &output), KAVIO_OK);
    ASSERT_NE(output.text, nullptr);
    // Copied before kavio_free releases the buffer, because the text is compared with the pieces
    // afterwards.
    const std::string text = output.text;
    kavio_free(output.text);
    EXPECT_STREQ(output.finish_reason, "user");
    // The second piece was already delivered when the cancel came, so it still counts and stays in
    // the text.
    EXPECT_EQ(output.generated_tokens, 2);
    ASSERT_EQ(state.pieces.size(), 2u);
    EXPECT_EQ(text, state.pieces[0] + state.pieces[1]);
}

}  // namespace
}  // namespace llama_e2e
