// The last error over every entry point that returns a status (and the
// plugin version query): a failure replaces whatever the thread held with a
// text of its own that starts with the call's name, refused arguments, init's
// and deinit's refusals and bare backend codes included; a success leaves "".
// Before, argument refusals and the lifecycle refusals left an older call's
// text in place (a refused 64 MiB + 1 text in encode_text reported an earlier
// "llm.tokenize: handle is stale, ...").
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "entry_fixture.hpp"

namespace kavio_test {
namespace {

// One case of the suite. The test runs fail and then succeed on the same fixture object, so
// succeed may build on the state fail left behind: InitTwice deinitialises the runtime its failure
// half brought up.
struct Row {
    const char* name;   // the case, also the test's name
    // Compared together with the colon and space after it, so it has to be the complete dotted
    // name and not a prefix of it.
    const char* frame;  // the call's dotted name: the failure's text starts with it
    // Returns the status of the call under test, which has to be the last entry point it makes
    // apart from kavio_free, because the test reads the thread's error text straight afterwards.
    std::function<int(EntryPointTest&)> fail;
    // A nullptr in the table gives an empty std::function, which the test checks before calling
    // it.
    std::function<int(EntryPointTest&)> succeed;  // empty: no success to check
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter. Without it a
// Row would be printed as raw bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// These three shorten the table. Each use opens another handle through the fixture, so a row that
// calls one in both halves works on two handles.
kavio_LLM* llm(EntryPointTest& t) { return t.open_llm(); }
kavio_VLM* vlm(EntryPointTest& t) { return t.open_vlm(); }
kavio_Embedding* embedding(EntryPointTest& t) { return t.open_embedding(); }

// A null text and unknown flags go through unchanged, so the same helper serves refusals and
// successes. The output starts zeroed, so a call that leaves it untouched hands a null pointer to
// kavio_free and not a stray one. The test reads the last error only after that free, so the rows
// also depend on kavio_free leaving the text alone.
int tokenize_llm(kavio_LLM* handle, const char* text, uint32_t flags) {
    const kavio_TokenizeInput in{text, flags};
    kavio_TokenizeOutput out{};
    const int status = kavio_llm_tokenize(handle, &in, &out);
    kavio_free(out.token_ids);
    return status;
}

// Uses the same input and output records as the text-generation variant; only the handle type and
// the entry point differ.
int tokenize_embedding(kavio_Embedding* handle, const char* text, uint32_t flags) {
    const kavio_TokenizeInput in{text, flags};
    kavio_TokenizeOutput out{};
    const int status = kavio_embedding_tokenize(handle, &in, &out);
    kavio_free(out.token_ids);
    return status;
}

// The count is passed apart from the array, so a row can claim -1 ids while the pointer itself is
// valid. The array holds one id, so 1 is the largest count a row may pass.
int detokenize(kavio_LLM* handle, int32_t count) {
    const int32_t ids[1] = {1};
    const kavio_DetokenizeInput in{ids, count, 0};
    kavio_DetokenizeOutput out{};
    const int status = kavio_llm_detokenize(handle, &in, &out);
    kavio_free(out.text);
    return status;
}

// A null text becomes a null entry in a valid one-element array, not a null array, so the refusal
// concerns the entry.
int encode_text(kavio_Embedding* handle, const char* text) {
    const char* texts[1] = {text};
    const kavio_EmbeddingEncodeTextInput in{texts, 1};
    kavio_EmbeddingEncodeOutput out{};
    const int status = kavio_embedding_encode_text(handle, &in, &out);
    kavio_free(out.embeddings);
    return status;
}

// The output pointer is the caller's and may be null, which is the refusal under test. The text is
// therefore freed only when there is a record to read it from.
int llm_generate(kavio_LLM* handle, kavio_LlmGenerateOutput* out) {
    const kavio_LlmGenerateInput in{"Hi", nullptr, nullptr, nullptr, nullptr, 0};
    const int status = kavio_llm_generate(handle, &in, out);
    if (out != nullptr) kavio_free(out->text);
    return status;
}

// Follows the same rule for a null output as the text-generation helper above.
int vlm_generate(kavio_VLM* handle, kavio_VlmGenerateOutput* out) {
    const kavio_VlmGenerateInput in{"Hi", nullptr, nullptr, nullptr};
    const int status = kavio_vlm_generate(handle, &in, out);
    if (out != nullptr) kavio_free(out->text);
    return status;
}

// init and deinit scan an empty plugin root, not the build's plugins.
void empty_plugin_root() {
    // The path is fixed, so every row that needs an empty root shares one directory. Nothing may
    // be put into it, or init would find more than the rows expect.
    const std::filesystem::path root = std::filesystem::temp_directory_path() / "kavio_last_error_root";
    // Succeeds when the directory already exists, which matters because InitTwice comes through
    // here in both halves.
    std::filesystem::create_directories(root);
    ::setenv("KAVIO_PLUGIN_PATH", root.c_str(), 1);
}

// The handle a row leaves open between its failure and its success.
kavio_LLM* g_open = nullptr;

// The lambdas capture nothing, so a row carries no state of its own. Whatever fail leaves for
// succeed lives in the fixture, in the library or in g_open.
const Row kRows[] = {
    // Lifecycle.
    {"InitTwice", "runtime.init",
     [](EntryPointTest&) { empty_plugin_root(); kavio_init(); return kavio_init(); },
     [](EntryPointTest&) { empty_plugin_root(); kavio_deinit(); return kavio_init(); }},
    {"DeinitWithAHandleOpen", "runtime.deinit",
     [](EntryPointTest&) {
         // The statuses of init and create are dropped on purpose of the sequence: only deinit's
         // refusal is returned. If the create had opened nothing, deinit would have no handle to
         // object to and the row would fail on an unexpected KAVIO_OK.
         empty_plugin_root();
         kavio_init();
         const kavio_LlmCreateInput in = llm_create_input();
         // Opened directly and kept in g_open, so that the success half can destroy exactly this
         // handle and then see deinit go through.
         kavio_llm_create(&in, &g_open);
         return kavio_deinit();
     },
     [](EntryPointTest&) { kavio_llm_destroy(g_open); return kavio_deinit(); }},
    {"DeinitBeforeInit", "runtime.deinit",
     [](EntryPointTest&) { kavio_deinit(); return kavio_deinit(); },
     [](EntryPointTest&) { empty_plugin_root(); kavio_init(); return kavio_deinit(); }},
    // Text generation.
    {"LlmCreateWithNullInput", "llm.create",
     [](EntryPointTest&) { kavio_LLM* h = nullptr; return kavio_llm_create(nullptr, &h); },
     [](EntryPointTest& t) { return llm(t) != nullptr ? KAVIO_OK : KAVIO_ERROR_UNKNOWN; }},
    {"LlmDestroyOfAStaleHandle", "llm.destroy",
     [](EntryPointTest& t) { kavio_LLM* h = llm(t); kavio_llm_destroy(h); return kavio_llm_destroy(h); },
     [](EntryPointTest& t) { return kavio_llm_destroy(llm(t)); }},
    {"LlmGenerateWithNullOutput", "llm.generate",
     [](EntryPointTest& t) { return llm_generate(llm(t), nullptr); },
     [](EntryPointTest& t) { kavio_LlmGenerateOutput out{}; return llm_generate(llm(t), &out); }},
    {"LlmChatTemplateWithNegativeCount", "llm.apply_chat_template",
     [](EntryPointTest& t) {
         // The message array is null in both halves, so the count alone decides: -1 is refused
         // here and 0 is accepted below.
         const kavio_LlmApplyChatTemplateInput in{nullptr, -1, nullptr, false, true};
         kavio_LlmApplyChatTemplateOutput out{};
         return kavio_llm_apply_chat_template(llm(t), &in, &out);
     },
     [](EntryPointTest& t) {
         // No messages and a null array make a valid, empty conversation. The call can still
         // return a prompt, which is freed after the status is saved.
         const kavio_LlmApplyChatTemplateInput in{nullptr, 0, nullptr, false, true};
         kavio_LlmApplyChatTemplateOutput out{};
         const int status = kavio_llm_apply_chat_template(llm(t), &in, &out);
         kavio_free(out.prompt);
         return status;
     }},
    {"LlmLoadKvCacheWithoutPath", "llm.load_kv_cache",
     [](EntryPointTest& t) { const kavio_KvCacheLoadInput in{""}; return kavio_llm_load_kv_cache(llm(t), &in, nullptr); },
     [](EntryPointTest& t) { const kavio_KvCacheLoadInput in{"s.bin"}; return kavio_llm_load_kv_cache(llm(t), &in, nullptr); }},
    {"LlmSaveKvCacheWithNullInput", "llm.save_kv_cache",
     [](EntryPointTest& t) { return kavio_llm_save_kv_cache(llm(t), nullptr, nullptr); },
     [](EntryPointTest& t) { const kavio_KvCacheSaveInput in{"s.bin"}; return kavio_llm_save_kv_cache(llm(t), &in, nullptr); }},
    {"LlmModelInfoWithNullRecord", "llm.get_model_info",
     [](EntryPointTest& t) { return kavio_llm_get_model_info(llm(t), nullptr); },
     [](EntryPointTest& t) { kavio_LlmModelInfo info{}; return kavio_llm_get_model_info(llm(t), &info); }},
    {"LlmStatsOfANullHandle", "llm.get_runtime_stats",
     [](EntryPointTest&) { kavio_LlmRuntimeStats s{}; return kavio_llm_get_runtime_stats(nullptr, &s); },
     [](EntryPointTest& t) { kavio_LlmRuntimeStats s{}; return kavio_llm_get_runtime_stats(llm(t), &s); }},
    {"LlmTokenizeOfANullText", "llm.tokenize",
     [](EntryPointTest& t) { return tokenize_llm(llm(t), nullptr, 0); },
     [](EntryPointTest& t) { return tokenize_llm(llm(t), "Hi", 0); }},
    {"LlmTokenizeWithUnknownFlags", "llm.tokenize",
     [](EntryPointTest& t) { return tokenize_llm(llm(t), "Hi", 0x100u); },
     [](EntryPointTest& t) { return tokenize_llm(llm(t), "Hi", KAVIO_TOKENIZE_ADD_SPECIAL); }},
    {"LlmDetokenizeOfMinusOneIds", "llm.detokenize",
     [](EntryPointTest& t) { return detokenize(llm(t), -1); },
     [](EntryPointTest& t) { return detokenize(llm(t), 1); }},
    {"LlmResetOfAStaleHandle", "llm.reset",
     [](EntryPointTest& t) { kavio_LLM* h = llm(t); kavio_llm_destroy(h); return kavio_llm_reset(h); },
     [](EntryPointTest& t) { return kavio_llm_reset(llm(t)); }},
    {"LlmCancelOfANullHandle", "llm.cancel",
     [](EntryPointTest&) { return kavio_llm_cancel(nullptr); },
     nullptr},  // the scripted backends cannot cancel
    // Generation with media.
    {"VlmCreateWithNegativeContext", "vlm.create",
     [](EntryPointTest&) {
         // Starts from the fixture's input and spoils a single field, so the refusal can be put
         // down to the negative context size.
         kavio_VlmCreateInput in = vlm_create_input();
         in.n_ctx = -1;
         kavio_VLM* h = nullptr;
         return kavio_vlm_create(&in, &h);
     },
     [](EntryPointTest& t) { return vlm(t) != nullptr ? KAVIO_OK : KAVIO_ERROR_UNKNOWN; }},
    {"VlmDestroyOfANullHandle", "vlm.destroy",
     [](EntryPointTest&) { return kavio_vlm_destroy(nullptr); },
     [](EntryPointTest& t) { return kavio_vlm_destroy(vlm(t)); }},
    {"VlmGenerateWithNullOutput", "vlm.generate",
     [](EntryPointTest& t) { return vlm_generate(vlm(t), nullptr); },
     [](EntryPointTest& t) { kavio_VlmGenerateOutput out{}; return vlm_generate(vlm(t), &out); }},
    {"VlmCapabilitiesWithNullRecord", "vlm.get_capabilities",
     [](EntryPointTest& t) { return kavio_vlm_get_capabilities(vlm(t), nullptr); },
     [](EntryPointTest& t) { kavio_VlmCapabilities caps{}; return kavio_vlm_get_capabilities(vlm(t), &caps); }},
    {"VlmChatTemplateWithNullInput", "vlm.apply_chat_template",
     [](EntryPointTest& t) { kavio_VlmApplyChatTemplateOutput out{}; return kavio_vlm_apply_chat_template(vlm(t), nullptr, &out); },
     [](EntryPointTest& t) {
         // As in the text-generation row, a null array is fine as long as the count is 0.
         const kavio_VlmApplyChatTemplateInput in{nullptr, 0, nullptr, false, false};
         kavio_VlmApplyChatTemplateOutput out{};
         const int status = kavio_vlm_apply_chat_template(vlm(t), &in, &out);
         kavio_free(out.prompt);
         return status;
     }},
    {"VlmStatsWithNullRecord", "vlm.get_runtime_stats",
     [](EntryPointTest& t) { return kavio_vlm_get_runtime_stats(vlm(t), nullptr); },
     [](EntryPointTest& t) { kavio_VlmRuntimeStats s{}; return kavio_vlm_get_runtime_stats(vlm(t), &s); }},
    {"VlmResetOfAnLlmHandle", "vlm.reset",
     [](EntryPointTest& t) { return kavio_vlm_reset(reinterpret_cast<kavio_VLM*>(llm(t))); },
     [](EntryPointTest& t) { return kavio_vlm_reset(vlm(t)); }},
    {"VlmCancelOfANullHandle", "vlm.cancel",
     [](EntryPointTest&) { return kavio_vlm_cancel(nullptr); },
     nullptr},
    // Embeddings.
    {"EmbeddingCreateWithBadPooling", "embedding.create",
     [](EntryPointTest&) {
         kavio_EmbeddingCreateInput in = embedding_create_input();
         // The only field changed from the fixture's input, so the refusal comes from the pooling
         // value.
         in.pooling = 9;
         kavio_Embedding* h = nullptr;
         return kavio_embedding_create(&in, &h);
     },
     [](EntryPointTest& t) { return embedding(t) != nullptr ? KAVIO_OK : KAVIO_ERROR_UNKNOWN; }},
    {"EmbeddingDestroyOfANullHandle", "embedding.destroy",
     [](EntryPointTest&) { return kavio_embedding_destroy(nullptr); },
     [](EntryPointTest& t) { return kavio_embedding_destroy(embedding(t)); }},
    {"EmbeddingEncodeOfNoRows", "embedding.encode",
     [](EntryPointTest& t) {
         // The id array is valid in both halves. The inputs differ only in the fourth field, 0
         // here and 1 below, so the refusal is about the empty batch and not about a bad pointer.
         const int64_t ids[1] = {1};
         const kavio_EmbeddingEncodeInput in{ids, nullptr, nullptr, 0, 1};
         kavio_EmbeddingEncodeOutput out{};
         return kavio_embedding_encode(embedding(t), &in, &out);
     },
     [](EntryPointTest& t) {
         const int64_t ids[1] = {1};
         const kavio_EmbeddingEncodeInput in{ids, nullptr, nullptr, 1, 1};
         kavio_EmbeddingEncodeOutput out{};
         const int status = kavio_embedding_encode(embedding(t), &in, &out);
         kavio_free(out.embeddings);
         return status;
     }},
    {"EmbeddingRerankWithoutQuery", "embedding.rerank",
     [](EntryPointTest& t) {
         // The document list is the same in both halves; only the query changes, from empty to
         // "query".
         const char* docs[1] = {"doc"};
         const kavio_EmbeddingRerankInput in{"", docs, 1};
         kavio_EmbeddingRerankOutput out{};
         return kavio_embedding_rerank(embedding(t), &in, &out);
     },
     [](EntryPointTest& t) {
         const char* docs[1] = {"doc"};
         const kavio_EmbeddingRerankInput in{"query", docs, 1};
         kavio_EmbeddingRerankOutput out{};
         const int status = kavio_embedding_rerank(embedding(t), &in, &out);
         kavio_free(out.scores);
         return status;
     }},
    {"EmbeddingTokenizeWithUnknownFlags", "embedding.tokenize",
     [](EntryPointTest& t) { return tokenize_embedding(embedding(t), "Hi", 0x8u); },
     [](EntryPointTest& t) { return tokenize_embedding(embedding(t), "Hi", 0); }},
    {"EmbeddingEncodeTextOfANullText", "embedding.encode_text",
     [](EntryPointTest& t) { return encode_text(embedding(t), nullptr); },
     [](EntryPointTest& t) { return encode_text(embedding(t), "cat"); }},
    {"EmbeddingEncodeTextOfATextOverTheLimit", "embedding.encode_text",
     [](EntryPointTest& t) {
         // 64 << 20 is 67108864, so the text has 67108865 characters, one more than the limit of
         // 64 MiB. A text of exactly the limit would not do for this row.
         const std::string text((std::size_t{64} << 20) + 1, 'a');
         return encode_text(embedding(t), text.c_str());
     },
     [](EntryPointTest& t) { return encode_text(embedding(t), "cat"); }},
    {"EmbeddingStatsWithNullRecord", "embedding.get_runtime_stats",
     [](EntryPointTest& t) { return kavio_embedding_get_runtime_stats(embedding(t), nullptr); },
     [](EntryPointTest& t) { kavio_EmbeddingRuntimeStats s{}; return kavio_embedding_get_runtime_stats(embedding(t), &s); }},
    {"EmbeddingCancelOfAStaleHandle", "embedding.cancel",
     [](EntryPointTest& t) { kavio_Embedding* h = embedding(t); kavio_embedding_destroy(h); return kavio_embedding_cancel(h); },
     nullptr},
    // Plugins and devices.
    {"RegisterPluginWithNullFunctions", "runtime.register_plugin",
     [](EntryPointTest&) { return kavio_register_plugin(nullptr, nullptr); },
     [](EntryPointTest&) {
         // Lambdas without captures convert to the plain function pointers the call takes. The
         // table function returns null and the row still expects KAVIO_OK, so registering must not
         // depend on what that function yields.
         return kavio_register_plugin([]() -> const char* { return "last_error_probe"; },
                                      []() -> kavio_PluginTable* { return nullptr; });
     }},
    {"PluginListWithNullRecord", "runtime.plugin_list",
     [](EntryPointTest&) { return kavio_get_plugin_list(nullptr); },
     [](EntryPointTest&) {
         // Zeroed before the call and released by the row, since the returned id array belongs to
         // the caller.
         kavio_PluginList list{};
         const int status = kavio_get_plugin_list(&list);
         kavio_free(list.plugin_ids);
         return status;
     }},
    {"PluginModalitiesOfAnUnknownId", "runtime.plugin_modalities",
     [](EntryPointTest&) { uint32_t m = 0; return kavio_get_plugin_modalities("nobody", &m); },
     [](EntryPointTest&) { uint32_t m = 0; return kavio_get_plugin_modalities(kScriptedPlugin, &m); }},
    {"DeviceListWithNullInput", "runtime.device_list",
     [](EntryPointTest&) { kavio_GetDeviceListOutput out{}; return kavio_get_device_list(nullptr, &out); },
     [](EntryPointTest&) {
         const kavio_GetDeviceListInput in{kScriptedPlugin};
         kavio_GetDeviceListOutput out{};
         const int status = kavio_get_device_list(&in, &out);
         // Names and descriptions are two separate allocations, and each needs its own free.
         kavio_free(out.device_names);
         kavio_free(out.device_descriptions);
         return status;
     }},
    {"PluginVersionOfAnUnknownId", "runtime.plugin_version",
     [](EntryPointTest&) { return kavio_get_plugin_version("nobody") == nullptr ? KAVIO_ERROR_UNKNOWN : KAVIO_OK; },
     [](EntryPointTest&) { return kavio_get_plugin_version(kScriptedPlugin) != nullptr ? KAVIO_OK : KAVIO_ERROR_UNKNOWN; }},
    {"ResolveDeviceOfAnUnknownAlias", "runtime.resolve_device",
     [](EntryPointTest&) {
         // The plugin is a known one, so it is the alias "tpu" that fails to resolve. The success
         // half changes nothing but the alias.
         const kavio_ResolveDeviceInput in{kScriptedPlugin, "tpu", 0};
         kavio_ResolveDeviceOutput out{};
         return kavio_resolve_device(&in, &out);
     },
     [](EntryPointTest&) {
         const kavio_ResolveDeviceInput in{kScriptedPlugin, "cpu", 0};
         kavio_ResolveDeviceOutput out{};
         const int status = kavio_resolve_device(&in, &out);
         // The device and the note are both released here, after the status has been saved.
         kavio_free(out.device);
         kavio_free(out.note);
         return status;
     }},
};

// Joins the shared fixture with GoogleTest's parameter interface, since the fixture alone has no
// GetParam. The test passes itself to the row's lambdas, which is how they reach open_llm and its
// siblings.
class LastError : public EntryPointTest, public ::testing::WithParamInterface<Row> {
protected:
    // The base goes first because deinit refuses while a handle is open, as DeinitWithAHandleOpen
    // shows; whatever the base closes has to be closed by then.
    void TearDown() override {
        EntryPointTest::TearDown();
        // In rows that never initialised, or that already ended with a deinit, this call is itself
        // refused. Its status is ignored, so the same teardown fits every row.
        kavio_deinit();  // after the rows that initialise
        ::unsetenv("KAVIO_PLUGIN_PATH");
    }
};

// The order matters: plant a text, fail, read the text, then succeed and read again. Each step
// starts with a text on the thread that the next one has to replace or clear.
TEST_P(LastError, IsTheCallsOwnOutcome) {
    const Row& row = GetParam();
    // A failure replaces an earlier call's text with its own.
    const std::string planted = plant_last_error();
    EXPECT_NE(row.fail(*this), KAVIO_OK);
    // Read before anything else is called, because a later entry point would put its own outcome
    // in place of this one.
    const std::string failed = last_error();
    // Catches a failure that returns a bad status but sets no text, in which case the planted one
    // would still be there.
    EXPECT_NE(failed, planted);
    // rfind with position 0 can match only at the very start, so this is a starts-with test. The
    // added ": " keeps names apart that begin alike: a text starting with "embedding.encode_text:
    // " does not pass for the frame "embedding.encode".
    EXPECT_EQ(failed.rfind(std::string(row.frame) + ": ", 0), 0u) << failed;
    // A success leaves nothing, whatever the thread held.
    if (!row.succeed) return;
    // The failure's text is still held when succeed begins. Rows such as DeviceListWithNullInput
    // go straight to their call, so that call must clear it; in rows that open a handle first, the
    // create may have done so already.
    EXPECT_EQ(row.succeed(*this), KAVIO_OK) << last_error();
    EXPECT_EQ(last_error(), "");
}

// Names each test after its row, for example
// EveryEntryPoint/LastError.IsTheCallsOwnOutcome/InitTwice. Row names must therefore be unique and
// contain only characters GoogleTest allows in test names.
INSTANTIATE_TEST_SUITE_P(EveryEntryPoint, LastError, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavio_test
