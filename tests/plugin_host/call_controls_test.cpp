// Cancel and progress as the runtime hands them to a plugin's tables: the
// slots are called only when the table's struct_size covers them (an older
// plugin answers NOT_SUPPORTED and reports nothing), the progress source is
// given before create without a handle and after it with the public handle,
// and cancel checks its handle like every other entry point.
#include <atomic>
#include <string>
#include <thread>

#include "plugin_host_test.hpp"

namespace plugin_host {
namespace {

struct Seen {
    int calls = 0;
    int32_t kind = 0;
    const void* handle = nullptr;
    int64_t done = -1;
    int64_t total = -1;
};

bool remember(void* user_data, int32_t kind, const void* handle, int64_t done, int64_t total) {
    Seen& seen = *static_cast<Seen*>(user_data);
    ++seen.calls;
    seen.kind = kind;
    seen.handle = handle;
    seen.done = done;
    seen.total = total;
    return true;
}

class PluginHostCallControls : public PluginHostTest {
   protected:
    void load(const char* variant) {
        root.add(variant, std::string("libkavio_plugin_") + variant + ".so");
        init_with_root();
    }
    void TearDown() override {
        kavio_set_progress(nullptr, nullptr);
        PluginHostTest::TearDown();
    }
    // One generate with seen as the hook's user data.
    void generate(kavio_LLM* llm, Seen& seen) {
        ASSERT_EQ(kavio_set_progress(&remember, &seen), KAVIO_OK);
        kavio_LlmGenerateInput in{};
        in.prompt = "hello";
        kavio_LlmGenerateOutput out{};
        ASSERT_EQ(kavio_llm_generate(llm, &in, &out), KAVIO_OK);
        kavio_free(out.text);
        kavio_set_progress(nullptr, nullptr);
    }
};

// Tables of the sizes before cancel and set_progress existed ("old_sizes":
// 88, 72 and 56 bytes) with both slots filled beyond struct_size, and tables
// that cover them ("controls").
struct Case {
    const char* variant;
    bool covered;
};

class PluginHostCallControlSizes : public PluginHostCallControls,
                                   public ::testing::WithParamInterface<Case> {};

TEST_P(PluginHostCallControlSizes, SlotsAreReadOnlyWhenTheSizeCoversThem) {
    const Case& c = GetParam();
    const std::string v = c.variant;
    load(c.variant);
    kavio_LLM* llm = nullptr;
    kavio_VLM* vlm = nullptr;
    kavio_Embedding* embedding = nullptr;
    ASSERT_EQ(create_llm(c.variant, &llm), KAVIO_OK);
    ASSERT_EQ(create_vlm(c.variant, &vlm), KAVIO_OK);
    ASSERT_EQ(create_embedding(c.variant, &embedding), KAVIO_OK);

    const int32_t expected = c.covered ? KAVIO_OK : KAVIO_ERROR_NOT_SUPPORTED;
    EXPECT_EQ(kavio_llm_cancel(llm), expected);
    EXPECT_EQ(kavio_vlm_cancel(vlm), expected);
    EXPECT_EQ(kavio_embedding_cancel(embedding), expected);
    if (!c.covered) {
        EXPECT_STREQ(kavio_last_error_message(),
                     "embedding.cancel: the plugin of this handle cannot cancel");
    }
    for (const char* kind : {"llm", "vlm", "embedding"}) {
        EXPECT_EQ(count_message(v + ": " + kind + " cancel"), c.covered ? 1 : 0) << kind;
        EXPECT_EQ(count_message(v + ": " + kind + " set_progress NULL"), c.covered ? 1 : 0) << kind;
        EXPECT_EQ(count_message(v + ": " + kind + " set_progress handle"), c.covered ? 1 : 0) << kind;
    }

    Seen seen;
    generate(llm, seen);
    if (c.covered) {
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.kind, KAVIO_PROGRESS_PROMPT);
        EXPECT_EQ(seen.handle, static_cast<const void*>(llm));
        EXPECT_EQ(seen.done, 3);
        EXPECT_EQ(seen.total, 3);
    } else {
        EXPECT_EQ(seen.calls, 0);
    }

    EXPECT_EQ(kavio_llm_destroy(llm), KAVIO_OK);
    EXPECT_EQ(kavio_vlm_destroy(vlm), KAVIO_OK);
    EXPECT_EQ(kavio_embedding_destroy(embedding), KAVIO_OK);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PluginHostCallControlSizes,
                         ::testing::Values(Case{"old_sizes", false}, Case{"controls", true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.variant);
                         });

TEST_F(PluginHostCallControls, NoHookMeansNoReport) {
    load("controls");
    kavio_LLM* llm = nullptr;
    ASSERT_EQ(create_llm("controls", &llm), KAVIO_OK);
    Seen seen;
    generate(llm, seen);
    EXPECT_EQ(seen.calls, 1);
    kavio_LlmGenerateInput in{};
    in.prompt = "hello";
    kavio_LlmGenerateOutput out{};
    ASSERT_EQ(kavio_llm_generate(llm, &in, &out), KAVIO_OK);  // hook removed again
    kavio_free(out.text);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(kavio_llm_destroy(llm), KAVIO_OK);
}

TEST_F(PluginHostCallControls, CancelChecksItsHandle) {
    load("controls");
    kavio_LLM* llm = nullptr;
    kavio_Embedding* embedding = nullptr;
    ASSERT_EQ(create_llm("controls", &llm), KAVIO_OK);
    ASSERT_EQ(create_embedding("controls", &embedding), KAVIO_OK);

    EXPECT_EQ(kavio_llm_cancel(nullptr), KAVIO_ERROR_NOT_INITIALIZED);
    EXPECT_STREQ(kavio_last_error_message(), "llm.cancel: handle is NULL");
    // A handle of another kind, and one destroyed before the cancel.
    EXPECT_EQ(kavio_vlm_cancel(reinterpret_cast<kavio_VLM*>(llm)), KAVIO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kavio_embedding_destroy(embedding), KAVIO_OK);
    EXPECT_EQ(kavio_embedding_cancel(embedding), KAVIO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(count_message("controls: embedding cancel"), 0);
    EXPECT_EQ(count_message("controls: vlm cancel"), 0);
    EXPECT_EQ(kavio_llm_destroy(llm), KAVIO_OK);
}

// Cancels from another thread while handles are created and destroyed: each
// cancel finds a live backend or none (the sanitizer stages see any use of a
// freed table; the slot reads its table).
TEST_F(PluginHostCallControls, CancelsRacingDestroysSeeALiveHandleOrNone) {
    load("controls");
    const kavio_LogLevel level = kavio_log_level;
    kavio_log_level = KAVIO_LOG_WARN;  // the slot's event lines would pile up
    std::atomic<kavio_LLM*> current{nullptr};
    std::atomic<bool> done{false};
    std::atomic<int> unexpected{0};
    std::atomic<int> reached{0};
    std::atomic<int> attempts{0};
    std::thread canceller([&] {
        while (!done.load()) {
            kavio_LLM* handle = current.load();
            if (handle == nullptr) continue;
            const int32_t status = kavio_llm_cancel(handle);
            if (status == KAVIO_OK) {
                ++reached;
            } else if (status != KAVIO_ERROR_INVALID_ARGUMENT) {
                ++unexpected;
            }
            ++attempts;
        }
    });
    for (int i = 0; i < 300; ++i) {
        kavio_LLM* handle = nullptr;
        if (create_llm("controls", &handle) != KAVIO_OK) {
            ADD_FAILURE() << kavio_last_error_message();
            break;
        }
        // Destroy while the other thread keeps cancelling, once it has
        // begun to cancel this handle.
        const int before = attempts.load();
        current.store(handle);
        while (attempts.load() < before + 2) std::this_thread::yield();
        EXPECT_EQ(kavio_llm_destroy(handle), KAVIO_OK);
    }
    done.store(true);
    canceller.join();
    kavio_log_level = level;
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(reached.load(), 0);
}

}  // namespace
}  // namespace plugin_host
