// An inference context that cannot be allocated is reported as
// OUT_OF_MEMORY, not as a model that failed to load. Each call runs in a child
// process whose address space is capped (RLIMIT_AS) just above what it uses,
// so that llama.cpp's own allocation of the context fails.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bounded_child.hpp"
#include "embedding_session.hpp"
#include "vlm_session.hpp"

namespace llama_e2e {
namespace {

using OutOfMemory = VlmSession;

struct MemoryCase {
    const char* kind;
    std::string log;  // the backend's line
    std::function<int32_t()> call;
};

TEST_F(OutOfMemory, ContextsThatCannotBeAllocatedAreReportedAsSuch) {
    const std::string oracle = fixture("oracle.gguf");
    const std::string random = fixture("random.gguf");
    // The caches asked for take 256 MiB (random model, 512 Ki tokens) and
    // 320 MiB (oracle, 128 Ki tokens): more than the process may hold freed
    // and mapped from earlier tests, far below the machine's memory. The cap
    // leaves 128 MiB above what the child has mapped: room for the weights-free
    // load that sizes the context first (against the machine's free memory,
    // which passes), not for the cache itself.
    constexpr ChildLimits kLimits{60, uint64_t{128} << 20};
    const MemoryCase cases[] = {
        {"LLM", "llama_cpp: out of memory while allocating the inference context (n_ctx 524288)",
         [&] {
             kavio_LlmCreateInput input = create_input(random, 512 * 1024);
             input.n_batch = input.n_ubatch = 16;  // small compute buffers: the cache is what fails
             kavio_LLM* handle = nullptr;
             return kavio_llm_create(&input, &handle);
         }},
        {"VLM", "llama_cpp VLM: out of memory while allocating the inference context (n_ctx 131072)",
         [&] {
             kavio_VlmCreateInput input = vlm_input(oracle, fixture("mmproj_vision.gguf"), 128 * 1024);
             input.n_batch = input.n_ubatch = 16;
             kavio_VLM* handle = nullptr;
             return kavio_vlm_create(&input, &handle);
         }},
    };
    for (const MemoryCase& c : cases) {
        SCOPED_TRACE(c.kind);
        const ChildRun child = run_in_child(
            [&] {
                clear_log();
                return status_report(c.call());
            },
            kLimits);
        ASSERT_TRUE(child.finished) << child.ending;
        const ChildReport report = read_report(child);
        EXPECT_EQ(report.status, KAVIO_ERROR_OUT_OF_MEMORY) << report.text();
        EXPECT_NE(report.text().find(c.log), std::string::npos) << report.text();
    }
}

}  // namespace
}  // namespace llama_e2e
