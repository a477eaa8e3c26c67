// Argument checks of the text-generation entry points.
#include <cstring>

#include "argument_checks.hpp"

namespace kavio_test {
namespace {

constexpr int kRefused = KAVIO_ERROR_INVALID_ARGUMENT;
constexpr int kForwarded = KAVIO_OK;

kavio_LLM* const kHandleSentinel = reinterpret_cast<kavio_LLM*>(std::uintptr_t{0x5});

struct LlmCreateRequest {
    kavio_LlmCreateInput input = llm_create_input();
    kavio_LLM* handle = kHandleSentinel;
    bool give_input = true;
    bool give_out = true;

    void prepare(EntryPointTest&) {}
    int call() { return kavio_llm_create(give_input ? &input : nullptr, give_out ? &handle : nullptr); }
    bool preset() const { return !give_out || handle == nullptr; }
    void release() {
        if (handle != nullptr && handle != kHandleSentinel) kavio_llm_destroy(handle);
    }
};

using LlmCreateArguments = ArgumentChecks<LlmCreateRequest>;
TEST_P(LlmCreateArguments, Checked) { check(); }

INSTANTIATE_TEST_SUITE_P(
    Cases, LlmCreateArguments,
    ::testing::Values(
        ArgumentCase<LlmCreateRequest>{"NullHandleOut", [](LlmCreateRequest& r) { r.give_out = false; }, kRefused},
        ArgumentCase<LlmCreateRequest>{"NullInput", [](LlmCreateRequest& r) { r.give_input = false; }, kRefused},
        ArgumentCase<LlmCreateRequest>{"NullPluginId", [](LlmCreateRequest& r) { r.input.plugin_id = nullptr; }, kRefused},
        ArgumentCase<LlmCreateRequest>{"EmptyPluginId", [](LlmCreateRequest& r) { r.input.plugin_id = ""; }, kRefused},
        ArgumentCase<LlmCreateRequest>{"NegativeContext", [](LlmCreateRequest& r) { r.input.n_ctx = -1; }, kRefused},
        ArgumentCase<LlmCreateRequest>{"NegativeThreads", [](LlmCreateRequest& r) { r.input.n_threads = -1; }, kRefused},
        ArgumentCase<LlmCreateRequest>{"NegativeBatchThreads", [](LlmCreateRequest& r) { r.input.n_threads_batch = -1; }, kRefused},
        ArgumentCase<LlmCreateRequest>{"NegativeBatch", [](LlmCreateRequest& r) { r.input.n_batch = -1; }, kRefused},
        ArgumentCase<LlmCreateRequest>{"NegativeMicroBatch", [](LlmCreateRequest& r) { r.input.n_ubatch = -1; }, kRefused},
        ArgumentCase<LlmCreateRequest>{"NegativeSequences", [](LlmCreateRequest& r) { r.input.n_seq_max = -1; }, kRefused},
        ArgumentCase<LlmCreateRequest>{"GpuLayersMinusTwo", [](LlmCreateRequest& r) { r.input.n_gpu_layers = -2; }, kRefused},
        ArgumentCase<LlmCreateRequest>{"GpuLayersMinusOne", [](LlmCreateRequest& r) { r.input.n_gpu_layers = -1; }, kForwarded},
        // The model path is the backend's to judge.
        ArgumentCase<LlmCreateRequest>{"EmptyModelPath", [](LlmCreateRequest& r) { r.input.model_path = ""; }, kForwarded}),
    CaseName());

struct LlmGenerateRequest {
    const char* stops[2] = {"", "END"};
    const char* images[1] = {"cat.png"};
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
        std::memset(&output, 0xAB, sizeof(output));
    }
    LlmGenerateRequest(const LlmGenerateRequest&) = delete;
    LlmGenerateRequest& operator=(const LlmGenerateRequest&) = delete;

    void prepare(EntryPointTest& test) { handle = test.open_llm(); }
    int call() {
        return kavio_llm_generate(handle, give_input ? &input : nullptr,
                                  give_output ? &output : nullptr);
    }
    bool preset() const { return !give_output || all_zero(output); }
    void release() {
        if (give_output) kavio_free(output.text);
    }
};

using LlmGenerateArguments = ArgumentChecks<LlmGenerateRequest>;
TEST_P(LlmGenerateArguments, Checked) { check(); }

using G = LlmGenerateRequest;
INSTANTIATE_TEST_SUITE_P(
    Cases, LlmGenerateArguments,
    ::testing::Values(
        ArgumentCase<G>{"Valid", [](G&) {}, kForwarded},
        ArgumentCase<G>{"NullOutput", [](G& r) { r.give_output = false; }, kRefused},
        ArgumentCase<G>{"NullInput", [](G& r) { r.give_input = false; }, kRefused},
        ArgumentCase<G>{"NegativeTokenCount", [](G& r) { r.input.token_count = -1; }, kRefused},
        ArgumentCase<G>{"NullPromptWithoutTokens", [](G& r) { r.input.prompt = nullptr; }, kRefused},
        ArgumentCase<G>{"NullTokensWithCount", [](G& r) { r.input.token_count = 3; }, kRefused},
        ArgumentCase<G>{"TokensInsteadOfPrompt",
                        [](G& r) {
                            r.input.prompt = nullptr;
                            r.input.tokens = r.tokens;
                            r.input.token_count = 3;
                        },
                        kForwarded},
        ArgumentCase<G>{"NullConfig", [](G& r) { r.input.config = nullptr; }, kForwarded},
        ArgumentCase<G>{"NegativeMaxTokens", [](G& r) { r.config.max_tokens = -1; }, kRefused},
        ArgumentCase<G>{"NegativeStopCount", [](G& r) { r.config.stop_count = -1; }, kRefused},
        ArgumentCase<G>{"NegativePast", [](G& r) { r.config.n_past = -1; }, kRefused},
        ArgumentCase<G>{"NegativeImageCount", [](G& r) { r.config.image_count = -1; }, kRefused},
        ArgumentCase<G>{"NegativeAudioCount", [](G& r) { r.config.audio_count = -1; }, kRefused},
        ArgumentCase<G>{"NegativeKeep", [](G& r) { r.config.n_keep = -1; }, kRefused},
        ArgumentCase<G>{"NullStopArray", [](G& r) { r.config.stop_sequences = nullptr; }, kRefused},
        ArgumentCase<G>{"NullStopEntry", [](G& r) { r.stops[1] = nullptr; }, kRefused},
        ArgumentCase<G>{"NullStopArrayWithoutStops",
                        [](G& r) {
                            r.config.stop_sequences = nullptr;
                            r.config.stop_count = 0;
                        },
                        kForwarded},
        ArgumentCase<G>{"OneImage",
                        [](G& r) {
                            r.config.image_paths = r.images;
                            r.config.image_count = 1;
                        },
                        kRefused},
        ArgumentCase<G>{"OneAudio",
                        [](G& r) {
                            r.config.audio_paths = r.images;
                            r.config.audio_count = 1;
                        },
                        kRefused},
        // Refused on the count alone: the arrays are never read.
        ArgumentCase<G>{"ImageCountWithUnreadableArray",
                        [](G& r) {
                            r.config.image_paths = kUnreadable;
                            r.config.image_count = 1;
                        },
                        kRefused},
        ArgumentCase<G>{"AudioCountWithUnreadableArray",
                        [](G& r) {
                            r.config.audio_paths = kUnreadable;
                            r.config.audio_count = 2;
                        },
                        kRefused},
        ArgumentCase<G>{"ImageCountBeforeBadStops",
                        [](G& r) {
                            r.config.stop_sequences = kUnreadable;
                            r.config.image_count = 1;
                        },
                        kRefused},
        ArgumentCase<G>{"UnreadableMediaArraysWithoutMedia",
                        [](G& r) {
                            r.config.image_paths = kUnreadable;
                            r.config.audio_paths = kUnreadable;
                        },
                        kForwarded},
        // Sampler ranges are the backend's to judge.
        ArgumentCase<G>{"TopPAboveOne", [](G& r) { r.sampler.top_p = 1.5f; }, kForwarded}),
    CaseName());

struct LlmChatTemplateRequest {
    kavio_ChatMessage messages[1] = {{"user", "Hi"}};
    kavio_LlmApplyChatTemplateInput input{};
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
    ::testing::Values(
        ArgumentCase<T>{"Valid", [](T&) {}, kForwarded},
        ArgumentCase<T>{"NullOutput", [](T& r) { r.give_output = false; }, kRefused},
        ArgumentCase<T>{"NullInput", [](T& r) { r.give_input = false; }, kRefused},
        ArgumentCase<T>{"NegativeMessageCount", [](T& r) { r.input.message_count = -1; }, kRefused},
        ArgumentCase<T>{"NullMessages", [](T& r) { r.input.messages = nullptr; }, kRefused},
        ArgumentCase<T>{"EmptyConversation",
                        [](T& r) {
                            r.input.messages = nullptr;
                            r.input.message_count = 0;
                        },
                        kForwarded}),
    CaseName());

// Loading and saving the KV cache share their checks; a case names which of
// the two it calls.
struct KvCacheRequest {
    bool save = false;
    kavio_KvCacheLoadInput load_input{"state.bin"};
    kavio_KvCacheSaveInput save_input{"state.bin"};
    kavio_KvCacheLoadOutput load_output{77};
    kavio_KvCacheSaveOutput save_output{77};
    kavio_LLM* handle = nullptr;
    bool give_input = true;
    bool give_output = true;

    void prepare(EntryPointTest& test) { handle = test.open_llm(); }
    void set_path(const char* path) { load_input.path = save_input.path = path; }
    int call() {
        if (save) {
            return kavio_llm_save_kv_cache(handle, give_input ? &save_input : nullptr,
                                           give_output ? &save_output : nullptr);
        }
        return kavio_llm_load_kv_cache(handle, give_input ? &load_input : nullptr,
                                       give_output ? &load_output : nullptr);
    }
    bool preset() const {
        return !give_output || (save ? save_output.reserved : load_output.reserved) == 0;
    }
    void release() {}
};

using KvCacheArguments = ArgumentChecks<KvCacheRequest>;
TEST_P(KvCacheArguments, Checked) { check(); }

using K = KvCacheRequest;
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
                            r.save = true;
                            r.set_path("");
                        },
                        kRefused}),
    CaseName());

}  // namespace
}  // namespace kavio_test
