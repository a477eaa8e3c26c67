// Thread counts above what ggml runs are refused by both generation creates
// before anything is loaded; ggml's own limit is taken.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "vlm_session.hpp"

namespace llama_e2e {
namespace {

using ThreadLimits = VlmSession;

// The largest count the table expects both creates to accept. The refused rows at 513 are built
// from it, while the limit text and the warning text spell out 512, so these have to change
// together.
constexpr int32_t kGgmlMostThreads = 512;

// One row runs against both the text and the multimodal create. The log text leaves out the
// backend's prefix, since the loop puts it in front.
struct ThreadCase {
    int32_t n_threads;
    int32_t n_threads_batch;
    int32_t status;
    std::string log;  // the line naming the limit ("" = none)
};

// Apart from the accepted row, one field at a time goes over the limit, so the message has to name
// the right one: {1, 513} is fine for n_threads and must be refused for n_threads_batch.
TEST_F(ThreadLimits, CountsAboveGgmlsLimitAreRefusedByEveryCreate) {
    const std::string oracle = fixture("oracle.gguf");
    const std::string projector = fixture("mmproj_vision.gguf");
    const std::string limit = " is above the limit of 512 threads (ggml's GGML_MAX_N_THREADS)";
    const ThreadCase cases[] = {
        {65536, 0, KAVIO_ERROR_INVALID_ARGUMENT, "n_threads 65536" + limit},
        {1024, 0, KAVIO_ERROR_INVALID_ARGUMENT, "n_threads 1024" + limit},
        {kGgmlMostThreads + 1, 1, KAVIO_ERROR_INVALID_ARGUMENT, "n_threads 513" + limit},
        {1, kGgmlMostThreads + 1, KAVIO_ERROR_INVALID_ARGUMENT, "n_threads_batch 513" + limit},
        {1, 1024, KAVIO_ERROR_INVALID_ARGUMENT, "n_threads_batch 1024" + limit},
        {kGgmlMostThreads, kGgmlMostThreads, KAVIO_OK, ""},
    };
    for (const ThreadCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.n_threads) + " / " + std::to_string(c.n_threads_batch));
        // The prefix begins the expected log line and also picks which of the two creates is
        // called.
        for (const char* prefix : {"llama_cpp: ", "llama_cpp VLM: "}) {
            SCOPED_TRACE(prefix);
            const bool vlm = std::string(prefix) == "llama_cpp VLM: ";
            clear_log();
            int32_t status = KAVIO_ERROR_UNKNOWN;
            if (vlm) {
                kavio_VlmCreateInput input = vlm_input(oracle, projector, 64);
                input.n_threads = c.n_threads;
                input.n_threads_batch = c.n_threads_batch;
                // Starting from a non-null dummy makes the nullptr check below prove that the
                // failing create wrote to the handle.
                kavio_VLM* handle = reinterpret_cast<kavio_VLM*>(1);
                status = create_vlm(input, &handle);
                if (status != KAVIO_OK) {
                    EXPECT_EQ(handle, nullptr);
                }
            } else {
                kavio_LlmCreateInput input = create_input(oracle, 64);
                input.n_threads = c.n_threads;
                input.n_threads_batch = c.n_threads_batch;
                kavio_LLM* handle = reinterpret_cast<kavio_LLM*>(1);
                status = create(input, &handle);
                if (status != KAVIO_OK) {
                    EXPECT_EQ(handle, nullptr);
                }
            }
            EXPECT_EQ(status, c.status) << captured_text();
            if (!c.log.empty()) {
                EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, prefix + c.log)) << captured_text();
            }
            // Within ggml's limit but above this machine's threads: taken, with a warning.
            if (c.status == KAVIO_OK && std::thread::hardware_concurrency() > 0 &&
                std::thread::hardware_concurrency() < static_cast<unsigned>(kGgmlMostThreads)) {
                // hardware_concurrency() may return 0 when the count is unknown, and 512 is not
                // more than a machine with 512 or more threads has, so the warning is expected
                // only between those two.
                EXPECT_FALSE(lines_starting_with(std::string(prefix) + "n_threads 512 is more than the ").empty())
                    << captured_text();
            }
        }
    }
}

}  // namespace
}  // namespace llama_e2e
