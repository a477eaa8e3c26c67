// Argument checks of the text-generation entry points.
#include <cstring>

#include "argument_checks.hpp"

namespace kavio_test {
namespace {

using C = CreateRequest<kavio_LlmCreateInput, kavio_LLM, llm_create_input, kavio_llm_create, kavio_llm_destroy>;
using LlmCreateArguments = ArgumentChecks<C>;
// The body comes from ArgumentChecks, as in the other suites here, so a suite adds only its
// request type and its cases.
TEST_P(LlmCreateArguments, Checked) { check(); }

// Joins the shared case lists with one of its own. An empty model path is forwarded, unlike the
// empty KV cache path further down, which is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, LlmCreateArguments,
    ::testing::ValuesIn(join<C>({create_cases<C>(), context_cases<C>(),
                                 {// The model path is the backend's to judge.
                                  {"EmptyModelPath", [](C& r) { r.input.model_path = ""; }, kForwarded}}})),
    CaseName());

// A request that is valid as constructed, so a case changes only what it is about. The records
// point into the object's own arrays.
struct LlmGenerateRequest {
    // The empty first entry belongs to the valid request, so an empty stop sequence must be
    // forwarded; only a null entry is refused.
    const char* stops[2] = {"", "END"};
    // Also lent to the audio case as its path list.
    const char* images[1] = {"cat.png"};
    // Not connected by the constructor; a case that wants token input sets both the pointer and
    // the count.
    int32_t tokens[3] = {1, 2, 3};
    kavio_SamplerConfig sampler{};
    kavio_GenerationConfig config{};
    kavio_LlmGenerateInput input{};
    kavio_LlmGenerateOutput output{};
    kavio_LLM* handle = nullptr;
    bool give_input = true;
    bool give_output = true;

    LlmGenerateRequest() {
        config.stop_sequences = stops;
        config.stop_count = 2;
        config.sampler = &sampler;
        input.prompt = "Hello";
        input.config = &config;
        // Fills the output with non-zero bytes, so that preset() can tell a record the call
        // cleared from one it never touched.
        std::memset(&output, 0xAB, sizeof(output));
    }
    // A copy's records would still point into the arrays of the original.
    LlmGenerateRequest(const LlmGenerateRequest&) = delete;
    LlmGenerateRequest& operator=(const LlmGenerateRequest&) = delete;

    void prepare(EntryPointTest& test) { handle = test.open_llm(); }
    int call() {
        return kavio_llm_generate(handle, give_input ? &input : nullptr,
                                  give_output ? &output : nullptr);
    }
    // With no output passed there is nothing to inspect, so the check holds trivially.
    bool preset() const { return !give_output || all_zero(output); }
    // Valid only after call(): until the call overwrites the 0xAB fill, text is not a real
    // pointer.
    void release() {
        if (give_output) kavio_free(output.text);
    }
};

using LlmGenerateArguments = ArgumentChecks<LlmGenerateRequest>;
TEST_P(LlmGenerateArguments, Checked) { check(); }

using G = LlmGenerateRequest;
INSTANTIATE_TEST_SUITE_P(
    Cases, LlmGenerateArguments,
    ::testing::ValuesIn(join<G>({
        {{"Valid", [](G&) {}, kForwarded}},
        record_cases<G>(),
        generation_config_cases<G>(),
        {
            {"NegativeTokenCount", [](G& r) { r.input.token_count = -1; }, kRefused},
            {"NullPromptWithoutTokens", [](G& r) { r.input.prompt = nullptr; }, kRefused},
            {"NullTokensWithCount", [](G& r) { r.input.token_count = 3; }, kRefused},
            {"TokensInsteadOfPrompt",
             [](G& r) {
                 // A null prompt is accepted once tokens take its place. The count of 3 matches
                 // the array.
                 r.input.prompt = nullptr;
                 r.input.tokens = r.tokens;
                 r.input.token_count = 3;
             },
             kForwarded},
            {"NullStopArray", [](G& r) { r.config.stop_sequences = nullptr; }, kRefused},
            {"NullStopEntry", [](G& r) { r.stops[1] = nullptr; }, kRefused},
            {"NullStopArrayWithoutStops",
             [](G& r) {
                 // The constructor set a count of 2, so the count has to go to 0 along with the
                 // array; the null array alone is refused, as NullStopArray shows.
                 r.config.stop_sequences = nullptr;
                 r.config.stop_count = 0;
             },
             kForwarded},
            {"OneImage",
             [](G& r) {
                 r.config.image_paths = r.images;
                 r.config.image_count = 1;
             },
             kRefused},
            {"OneAudio",
             [](G& r) {
                 r.config.audio_paths = r.images;
                 r.config.audio_count = 1;
             },
             kRefused},
            // Refused on the count alone: the arrays are never read.
            {"ImageCountWithUnreadableArray",
             [](G& r) {
                 r.config.image_paths = kUnreadable;
                 r.config.image_count = 1;
             },
             kRefused},
            {"AudioCountWithUnreadableArray",
             [](G& r) {
                 r.config.audio_paths = kUnreadable;
                 r.config.audio_count = 2;
             },
             kRefused},
            {"ImageCountBeforeBadStops",
             [](G& r) {
                 // stop_count is still 2 here, so checking the stops first would read the
                 // unreadable array. The case passes only if the media count is refused before
                 // that.
                 r.config.stop_sequences = kUnreadable;
                 r.config.image_count = 1;
             },
             kRefused},
            {"UnreadableMediaArraysWithoutMedia",
             [](G& r) {
                 // Both counts are still 0 from the zeroed config, so the bad pointers must be
                 // ignored and the request forwarded.
                 r.config.image_paths = kUnreadable;
                 r.config.audio_paths = kUnreadable;
             },
             kForwarded},
            // Sampler ranges are the backend's to judge.
            {"TopPAboveOne", [](G& r) { r.sampler.top_p = 1.5f; }, kForwarded},
        },
    })),
    CaseName());

struct LlmChatTemplateRequest {
    kavio_ChatMessage messages[1] = {{"user", "Hi"}};
    kavio_LlmApplyChatTemplateInput input{};
    // Starts as a non-null dummy address, so preset() can see that the call set the prompt to
    // null. It must never be freed or read.
    kavio_LlmApplyChatTemplateOutput output{reinterpret_cast<char*>(std::uintptr_t{0x5})};
    kavio_LLM* handle = nullptr;
    bool give_input = true;
    bool give_output = true;

    LlmChatTemplateRequest() {
        input.messages = messages;
        input.message_count = 1;
    }
    LlmChatTemplateRequest(const LlmChatTemplateRequest&) = delete;
    LlmChatTemplateRequest& operator=(const LlmChatTemplateRequest&) = delete;

    void prepare(EntryPointTest& test) { handle = test.open_llm(); }
    int call() {
        return kavio_llm_apply_chat_template(handle, give_input ? &input : nullptr,
                                             give_output ? &output : nullptr);
    }
    // Looks for the null that replaces the dummy address.
    bool preset() const { return !give_output || output.prompt == nullptr; }
    void release() {
        if (give_output) kavio_free(output.prompt);
    }
};

using LlmChatTemplateArguments = ArgumentChecks<LlmChatTemplateRequest>;
TEST_P(LlmChatTemplateArguments, Checked) { check(); }

using T = LlmChatTemplateRequest;
INSTANTIATE_TEST_SUITE_P(
    Cases, LlmChatTemplateArguments,
    ::testing::ValuesIn(join<T>({
        {{"Valid", [](T&) {}, kForwarded}},
        record_cases<T>(),
        message_list_cases<T>(),
        {{"EmptyConversation",
          [](T& r) {
              // The constructor set one message, so pointer and count are cleared together.
              r.input.messages = nullptr;
              r.input.message_count = 0;
          },
          kForwarded}},
    })),
    CaseName());

// Loading and saving the KV cache share their checks; a case names which of
// the two it calls.
struct KvCacheRequest {
    // Picks the entry point in call() and the output that preset() looks at.
    bool save = false;
    kavio_KvCacheLoadInput load_input{"state.bin"};
    kavio_KvCacheSaveInput save_input{"state.bin"};
    // Any non-zero start value would do; preset() expects the call to have turned it into 0.
    kavio_KvCacheLoadOutput load_output{77};
    kavio_KvCacheSaveOutput save_output{77};
    kavio_LLM* handle = nullptr;
    bool give_input = true;
    bool give_output = true;

    void prepare(EntryPointTest& test) { handle = test.open_llm(); }
    // Sets the path in both inputs, so a case need not care whether it loads or saves.
    void set_path(const char* path) { load_input.path = save_input.path = path; }
    int call() {
        if (save) {
            return kavio_llm_save_kv_cache(handle, give_input ? &save_input : nullptr,
                                           give_output ? &save_output : nullptr);
        }
        return kavio_llm_load_kv_cache(handle, give_input ? &load_input : nullptr,
                                       give_output ? &load_output : nullptr);
    }
    // Looks only at the output of the chosen call; the other one keeps its 77.
    bool preset() const {
        return !give_output || (save ? save_output.reserved : load_output.reserved) == 0;
    }
    // The outputs are only read for a number, so there is nothing to free. It keeps the same shape
    // as the other requests.
    void release() {}
};

using KvCacheArguments = ArgumentChecks<KvCacheRequest>;
TEST_P(KvCacheArguments, Checked) { check(); }

using K = KvCacheRequest;
// Without an output record both calls are still forwarded, while a missing input or an empty path
// is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, KvCacheArguments,
    ::testing::Values(
        ArgumentCase<K>{"LoadValid", [](K&) {}, kForwarded},
        ArgumentCase<K>{"LoadWithoutOutput", [](K& r) { r.give_output = false; }, kForwarded},
        ArgumentCase<K>{"LoadNullInput", [](K& r) { r.give_input = false; }, kRefused},
        ArgumentCase<K>{"LoadNullPath", [](K& r) { r.set_path(nullptr); }, kRefused},
        ArgumentCase<K>{"LoadEmptyPath", [](K& r) { r.set_path(""); }, kRefused},
        ArgumentCase<K>{"SaveValid", [](K& r) { r.save = true; }, kForwarded},
        ArgumentCase<K>{"SaveWithoutOutput",
                        [](K& r) {
                            r.save = true;
                            r.give_output = false;
                        },
                        kForwarded},
        ArgumentCase<K>{"SaveNullInput",
                        [](K& r) {
                            r.save = true;
                            r.give_input = false;
                        },
                        kRefused},
        ArgumentCase<K>{"SaveEmptyPath",
                        [](K& r) {
                            // Saving has its own entry point, so its path check is tested apart
                            // from that of loading.
                            r.save = true;
                            r.set_path("");
                        },
                        kRefused}),
    CaseName());

}  // namespace
}  // namespace kavio_test
