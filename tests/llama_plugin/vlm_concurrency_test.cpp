// VLM handles generate in parallel, and concurrent calls on one handle are
// taken one after the other, each from an empty context.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "media_files.hpp"
#include "oracle_chain.hpp"
#include "vlm_session.hpp"

namespace llama_e2e {
namespace {

namespace fx = kavio::fixtures;
using VlmConcurrency = VlmSession;

TEST_F(VlmConcurrency, ParallelCallsOnTwoHandlesAndOnOne) {
    const std::string image = media("concurrent.png");
    write_png(image, 24, 24);
    const std::string clip = media("concurrent.wav");
    write_wav(clip, 0.5);
    kavio_VLM* vision = load_vlm("mmproj_vision.gguf");
    kavio_VLM* both = load_vlm("mmproj_both.gguf");
    ASSERT_NE(vision, nullptr);
    ASSERT_NE(both, nullptr);

    // The second request is a copy of the first, so it keeps the image and adds the clip: two
    // markers for two files.
    VlmRequest with_image;
    with_image.prompt = "<__media__>Hello";
    with_image.images = {image};
    VlmRequest with_both = with_image;
    with_both.prompt = "<__media__><__media__> Hello";
    with_both.audio = {clip};
    // The expected results come from calls made one at a time, before a second thread exists, so
    // the parallel runs are held against undisturbed ones.
    const VlmGeneration expected_image = vlm_generate(vision, with_image);
    const VlmGeneration expected_both = vlm_generate(both, with_both);
    ASSERT_EQ(expected_image.status, KAVIO_OK);
    ASSERT_EQ(expected_both.status, KAVIO_OK);
    EXPECT_EQ(expected_both.text, fx::kContinuationAfterHello);

    // Three threads on the vision handle, one on the other handle.
    std::vector<VlmGeneration> results(4);
    // The results vector already has its four elements, and each thread writes only its own, so no
    // lock is needed and nothing is reallocated under a running thread.
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        // The index is captured by value because the loop changes i while earlier threads may
        // still be starting.
        threads.emplace_back([&, i] { results[i] = vlm_generate(vision, with_image); });
    }
    threads.emplace_back([&] { results[3] = vlm_generate(both, with_both); });
    // Joining comes before any check, since a failed ASSERT returns from the test and would
    // destroy threads that are still joinable, which ends the process.
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(results[i].status, KAVIO_OK);
        EXPECT_EQ(results[i].text, expected_image.text);
        // Equal token counts show that a call did not add its prompt to what another call on the
        // same handle had left.
        EXPECT_EQ(results[i].output.prompt_tokens, expected_image.output.prompt_tokens);
    }
    ASSERT_EQ(results[3].status, KAVIO_OK);
    EXPECT_EQ(results[3].text, expected_both.text);
    EXPECT_EQ(results[3].output.prompt_tokens, expected_both.output.prompt_tokens);
}

}  // namespace
}  // namespace llama_e2e
