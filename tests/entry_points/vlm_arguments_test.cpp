// Argument checks of the VLM entry points.
#include <cstring>

#include "argument_checks.hpp"

namespace kavio_test {
namespace {

constexpr int kRefused = KAVIO_ERROR_INVALID_ARGUMENT;
constexpr int kForwarded = KAVIO_OK;

kavio_VLM* const kHandleSentinel = reinterpret_cast<kavio_VLM*>(std::uintptr_t{0x5});

struct VlmCreateRequest {
    kavio_VlmCreateInput input = vlm_create_input();
    kavio_VLM* handle = kHandleSentinel;
    bool give_input = true;
    bool give_out = true;

    void prepare(EntryPointTest&) {}
    int call() { return kavio_vlm_create(give_input ? &input : nullptr, give_out ? &handle : nullptr); }
    bool preset() const { return !give_out || handle == nullptr; }
    void release() {
        if (handle != nullptr && handle != kHandleSentinel) kavio_vlm_destroy(handle);
    }
};

using VlmCreateArguments = ArgumentChecks<VlmCreateRequest>;
TEST_P(VlmCreateArguments, Checked) { check(); }

using C = VlmCreateRequest;
INSTANTIATE_TEST_SUITE_P(
    Cases, VlmCreateArguments,
    ::testing::Values(
        ArgumentCase<C>{"NullHandleOut", [](C& r) { r.give_out = false; }, kRefused},
        ArgumentCase<C>{"NullInput", [](C& r) { r.give_input = false; }, kRefused},
        ArgumentCase<C>{"NullPluginId", [](C& r) { r.input.plugin_id = nullptr; }, kRefused},
        ArgumentCase<C>{"EmptyPluginId", [](C& r) { r.input.plugin_id = ""; }, kRefused},
        ArgumentCase<C>{"NegativeContext", [](C& r) { r.input.n_ctx = -1; }, kRefused},
        ArgumentCase<C>{"NegativeThreads", [](C& r) { r.input.n_threads = -1; }, kRefused},
        ArgumentCase<C>{"NegativeBatchThreads", [](C& r) { r.input.n_threads_batch = -1; }, kRefused},
        ArgumentCase<C>{"NegativeBatch", [](C& r) { r.input.n_batch = -1; }, kRefused},
        ArgumentCase<C>{"NegativeMicroBatch", [](C& r) { r.input.n_ubatch = -1; }, kRefused},
        ArgumentCase<C>{"NegativeSequences", [](C& r) { r.input.n_seq_max = -1; }, kRefused},
        ArgumentCase<C>{"GpuLayersMinusTwo", [](C& r) { r.input.n_gpu_layers = -2; }, kRefused},
        ArgumentCase<C>{"GpuLayersMinusOne", [](C& r) { r.input.n_gpu_layers = -1; }, kForwarded},
        // Both paths are the backend's to judge.
        ArgumentCase<C>{"NoPaths",
                        [](C& r) {
                            r.input.model_path = nullptr;
                            r.input.mmproj_path = nullptr;
                        },
                        kForwarded}),
    CaseName());

struct VlmGenerateRequest {
    const char* stops[1] = {"END"};
    const char* images[2] = {"cat.png", "dog.png"};
    const char* audio[1] = {"bark.wav"};
    kavio_GenerationConfig config{};
    kavio_VlmGenerateInput input{};
    kavio_VlmGenerateOutput output{};
    kavio_VLM* handle = nullptr;
    bool give_input = true;
    bool give_output = true;

    VlmGenerateRequest() {
        config.stop_sequences = stops;
        config.stop_count = 1;
        config.image_paths = images;
        config.image_count = 2;
        config.audio_paths = audio;
        config.audio_count = 1;
        input.prompt = "<__media__> What is this?";
        input.config = &config;
        std::memset(&output, 0xAB, sizeof(output));
    }
    VlmGenerateRequest(const VlmGenerateRequest&) = delete;
    VlmGenerateRequest& operator=(const VlmGenerateRequest&) = delete;

    void prepare(EntryPointTest& test) { handle = test.open_vlm(); }
    int call() {
        return kavio_vlm_generate(handle, give_input ? &input : nullptr,
                                  give_output ? &output : nullptr);
    }
    bool preset() const { return !give_output || all_zero(output); }
    void release() {
        if (give_output) kavio_free(output.text);
    }
};

using VlmGenerateArguments = ArgumentChecks<VlmGenerateRequest>;
TEST_P(VlmGenerateArguments, Checked) { check(); }

using G = VlmGenerateRequest;
INSTANTIATE_TEST_SUITE_P(
    Cases, VlmGenerateArguments,
    ::testing::Values(
        ArgumentCase<G>{"ValidWithMedia", [](G&) {}, kForwarded},
        ArgumentCase<G>{"NullOutput", [](G& r) { r.give_output = false; }, kRefused},
        ArgumentCase<G>{"NullInput", [](G& r) { r.give_input = false; }, kRefused},
        ArgumentCase<G>{"NullPromptWithMedia", [](G& r) { r.input.prompt = nullptr; }, kRefused},
        ArgumentCase<G>{"NullConfig", [](G& r) { r.input.config = nullptr; }, kForwarded},
        ArgumentCase<G>{"NegativeMaxTokens", [](G& r) { r.config.max_tokens = -1; }, kRefused},
        ArgumentCase<G>{"NegativeStopCount", [](G& r) { r.config.stop_count = -1; }, kRefused},
        ArgumentCase<G>{"NegativePast", [](G& r) { r.config.n_past = -1; }, kRefused},
        ArgumentCase<G>{"NegativeImageCount", [](G& r) { r.config.image_count = -1; }, kRefused},
        ArgumentCase<G>{"NegativeAudioCount", [](G& r) { r.config.audio_count = -1; }, kRefused},
        ArgumentCase<G>{"NegativeKeep", [](G& r) { r.config.n_keep = -1; }, kRefused},
        ArgumentCase<G>{"NullStopEntry", [](G& r) { r.stops[0] = nullptr; }, kRefused},
        ArgumentCase<G>{"EmptyStopEntry", [](G& r) { r.stops[0] = ""; }, kForwarded},
        ArgumentCase<G>{"NullImageArray", [](G& r) { r.config.image_paths = nullptr; }, kRefused},
        ArgumentCase<G>{"SecondImageEmpty", [](G& r) { r.images[1] = ""; }, kRefused},
        ArgumentCase<G>{"SecondImageNull", [](G& r) { r.images[1] = nullptr; }, kRefused},
        ArgumentCase<G>{"NullAudioArray", [](G& r) { r.config.audio_paths = nullptr; }, kRefused},
        ArgumentCase<G>{"AudioEntryEmpty", [](G& r) { r.audio[0] = ""; }, kRefused},
        // Arrays without entries are never read.
        ArgumentCase<G>{"UnreadableArraysWithZeroCounts",
                        [](G& r) {
                            r.config.stop_sequences = kUnreadable;
                            r.config.stop_count = 0;
                            r.config.image_paths = kUnreadable;
                            r.config.image_count = 0;
                            r.config.audio_paths = kUnreadable;
                            r.config.audio_count = 0;
                            r.input.prompt = "What is this?";
                        },
                        kForwarded},
        // Entries beyond the count are never read.
        ArgumentCase<G>{"EmptyEntryBeyondCount",
                        [](G& r) {
                            r.images[1] = "";
                            r.config.image_count = 1;
                        },
                        kForwarded}),
    CaseName());

struct VlmChatTemplateRequest {
    kavio_VlmContentPart parts[2] = {{"image", nullptr}, {"text", "What is this?"}};
    kavio_VlmChatMessage messages[2] = {{"system", parts + 1, 1}, {"user", parts, 2}};
    kavio_VlmApplyChatTemplateInput input{};
    kavio_VlmApplyChatTemplateOutput output{reinterpret_cast<char*>(std::uintptr_t{0x5})};
    kavio_VLM* handle = nullptr;
    bool give_input = true;
    bool give_output = true;

    VlmChatTemplateRequest() {
        input.messages = messages;
        input.message_count = 2;
    }
    VlmChatTemplateRequest(const VlmChatTemplateRequest&) = delete;
    VlmChatTemplateRequest& operator=(const VlmChatTemplateRequest&) = delete;

    void prepare(EntryPointTest& test) { handle = test.open_vlm(); }
    int call() {
        return kavio_vlm_apply_chat_template(handle, give_input ? &input : nullptr,
                                             give_output ? &output : nullptr);
    }
    bool preset() const { return !give_output || output.prompt == nullptr; }
    void release() {
        if (give_output) kavio_free(output.prompt);
    }
};

using VlmChatTemplateArguments = ArgumentChecks<VlmChatTemplateRequest>;
TEST_P(VlmChatTemplateArguments, Checked) { check(); }

using T = VlmChatTemplateRequest;
INSTANTIATE_TEST_SUITE_P(
    Cases, VlmChatTemplateArguments,
    ::testing::Values(
        ArgumentCase<T>{"Valid", [](T&) {}, kForwarded},
        ArgumentCase<T>{"NullOutput", [](T& r) { r.give_output = false; }, kRefused},
        ArgumentCase<T>{"NullInput", [](T& r) { r.give_input = false; }, kRefused},
        ArgumentCase<T>{"NegativeMessageCount", [](T& r) { r.input.message_count = -1; }, kRefused},
        ArgumentCase<T>{"NullMessages", [](T& r) { r.input.messages = nullptr; }, kRefused},
        ArgumentCase<T>{"NegativeContentCount", [](T& r) { r.messages[1].content_count = -1; }, kRefused},
        ArgumentCase<T>{"NullContents", [](T& r) { r.messages[1].contents = nullptr; }, kRefused},
        ArgumentCase<T>{"NoContents",
                        [](T& r) {
                            r.messages[1].contents = nullptr;
                            r.messages[1].content_count = 0;
                        },
                        kForwarded},
        // Part types are the backend's to judge.
        ArgumentCase<T>{"NullPartType", [](T& r) { r.parts[0].type = nullptr; }, kForwarded}),
    CaseName());

}  // namespace
}  // namespace kavio_test
