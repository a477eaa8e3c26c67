// Handle values as the registry issues them. This program holds a single test
// so that it always starts from a registry that has never issued a handle.
#include "entry_fixture.hpp"

namespace kavio_test {
namespace {

class HandleNumbering : public EntryPointTest {};

TEST_F(HandleNumbering, FirstHandleThenReusedSlotWithNextGeneration) {
    const kavio_LlmCreateInput llm_in = llm_create_input();
    kavio_LLM* first = nullptr;
    ASSERT_EQ(kavio_llm_create(&llm_in, &first), KAVIO_OK);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first), std::uintptr_t{0x100000001});
    ASSERT_EQ(kavio_llm_destroy(first), KAVIO_OK);

    // Slot 0 comes back with generation 2, here for another kind.
    const kavio_VlmCreateInput vlm_in = vlm_create_input();
    kavio_VLM* second = nullptr;
    ASSERT_EQ(kavio_vlm_create(&vlm_in, &second), KAVIO_OK);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second), std::uintptr_t{0x200000001});

    EXPECT_EQ(kavio_llm_reset(first), KAVIO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "llm.reset: handle is stale, destroyed, or of the wrong model kind");
    kavio_VLM* first_as_vlm = reinterpret_cast<kavio_VLM*>(first);
    EXPECT_EQ(kavio_vlm_destroy(first_as_vlm), KAVIO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kavio_vlm_reset(second), KAVIO_OK);
    EXPECT_EQ(kavio_vlm_destroy(second), KAVIO_OK);
}

}  // namespace
}  // namespace kavio_test
