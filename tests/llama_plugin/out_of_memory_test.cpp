// An inference context that cannot be allocated is reported as
// OUT_OF_MEMORY, not as a model that failed to load. Each call runs in a child
// process whose address space is capped (RLIMIT_AS) just above what it uses,
// so that llama.cpp's own allocation of the context fails.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "child_process.hpp"
#include "embedding_session.hpp"
#include "vlm_session.hpp"

namespace llama_e2e {
namespace {

using OutOfMemory = VlmSession;

// The child's mapped bytes now.
long long mapped_bytes() {
    long long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    return pages * ::sysconf(_SC_PAGESIZE);
}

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
    constexpr long long kHeadroom = 128LL << 20;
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
        const ChildResult child = run_in_child([&] {
            const long long cap = mapped_bytes() + kHeadroom;
            const rlimit limit{static_cast<rlim_t>(cap), static_cast<rlim_t>(cap)};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) return std::string("setrlimit failed\n");
            clear_log();
            const int32_t status = c.call();
            return std::to_string(status) + "\n" + captured_text();
        });
        ASSERT_TRUE(child.finished) << child.failure;
        std::string log;
        EXPECT_EQ(child_status(child, &log), KAVIO_ERROR_OUT_OF_MEMORY) << child.output;
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace llama_e2e
