// Argument checks of the VLM entry points.
#include <cstring>

#include "argument_checks.hpp"

namespace kavio_test {
namespace {

using C = CreateRequest<kavio_VlmCreateInput, kavio_VLM, vlm_create_input, kavio_vlm_create, kavio_vlm_destroy>;
using VlmCreateArguments = ArgumentChecks<C>;
TEST_P(VlmCreateArguments, Checked) { check(); }

// Puts the shared creation and context cases together with one local case, which expects a model
// with neither path set to pass the argument checks.
INSTANTIATE_TEST_SUITE_P(
    Cases, VlmCreateArguments,
    ::testing::ValuesIn(join<C>({create_cases<C>(), context_cases<C>(),
                                 {// Both paths are the backend's to judge.
                                  {"NoPaths",
                                   [](C& r) {
                                       r.input.model_path = nullptr;
                                       r.input.mmproj_path = nullptr;
                                   },
                                   kForwarded}}})),
    CaseName());

// A valid request with one stop sequence, two images and one audio file. The arrays are members so
// that a case can replace a single entry, such as images[1], and have the call see it through
// config.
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
        // Builds the chain from input to config to the three arrays, all inside this object. That
        // is why copying is deleted: a copy would still refer to the first object's config.
        config.stop_sequences = stops;
        config.stop_count = 1;
        config.image_paths = images;
        config.image_count = 2;
        config.audio_paths = audio;
        config.audio_count = 1;
        // One marker stands against three media files, and ValidWithMedia is still forwarded, so
        // the argument checks are not expected to match markers with media.
        input.prompt = "<__media__> What is this?";
        input.config = &config;
        // A non-zero pattern, so that preset() shows the call cleared the output rather than
        // finding it already zero.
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
// Entry rules differ by array: an empty stop sequence is forwarded, while an empty image or audio
// path is refused. The cases on the second image make sure the check goes beyond index 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, VlmGenerateArguments,
    ::testing::ValuesIn(join<G>({
        {{"ValidWithMedia", [](G&) {}, kForwarded}},
        record_cases<G>(),
        generation_config_cases<G>(),
        {
            {"NullPromptWithMedia", [](G& r) { r.input.prompt = nullptr; }, kRefused},
            {"NullStopEntry", [](G& r) { r.stops[0] = nullptr; }, kRefused},
            {"EmptyStopEntry", [](G& r) { r.stops[0] = ""; }, kForwarded},
            {"NullImageArray", [](G& r) { r.config.image_paths = nullptr; }, kRefused},
            {"SecondImageEmpty", [](G& r) { r.images[1] = ""; }, kRefused},
            {"SecondImageNull", [](G& r) { r.images[1] = nullptr; }, kRefused},
            {"NullAudioArray", [](G& r) { r.config.audio_paths = nullptr; }, kRefused},
            {"AudioEntryEmpty", [](G& r) { r.audio[0] = ""; }, kRefused},
            // Arrays without entries are never read.
            {"UnreadableArraysWithZeroCounts",
             [](G& r) {
                 // Passing needs every reader of these arrays, the scripted backend included, to
                 // look at the count before the pointer.
                 r.config.stop_sequences = kUnreadable;
                 r.config.stop_count = 0;
                 r.config.image_paths = kUnreadable;
                 r.config.image_count = 0;
                 r.config.audio_paths = kUnreadable;
                 r.config.audio_count = 0;
                 // With no media left, the prompt drops its marker as well, so the request stays
                 // consistent.
                 r.input.prompt = "What is this?";
             },
             kForwarded},
            // Entries beyond the count are never read.
            {"EmptyEntryBeyondCount",
             [](G& r) {
                 // The same empty entry is refused in SecondImageEmpty, where the count is 2; with
                 // a count of 1 it lies outside the array.
                 r.images[1] = "";
                 r.config.image_count = 1;
             },
             kForwarded},
        },
    })),
    CaseName());

struct VlmChatTemplateRequest {
    kavio_VlmContentPart parts[2] = {{"image", nullptr}, {"text", "What is this?"}};
    // The messages share the parts: the system message starts at parts + 1 and sees only the text,
    // while the user message sees the image and then the text. An edit to parts[1] would therefore
    // affect both.
    kavio_VlmChatMessage messages[2] = {{"system", parts + 1, 1}, {"user", parts, 2}};
    kavio_VlmApplyChatTemplateInput input{};
    // Starts as a non-NULL pointer to nothing usable, so preset() proves that the call reset it.
    // release() hands this field to kavio_free and so depends on that reset.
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
    ::testing::ValuesIn(join<T>({
        {{"Valid", [](T&) {}, kForwarded}},
        record_cases<T>(),
        message_list_cases<T>(),
        {
            {"NegativeContentCount", [](T& r) { r.messages[1].content_count = -1; }, kRefused},
            {"NullContents", [](T& r) { r.messages[1].contents = nullptr; }, kRefused},
            {"NoContents",
             [](T& r) {
                 // NULL contents pass only because the count is zero too; NullContents keeps the
                 // count at 2 and is refused.
                 r.messages[1].contents = nullptr;
                 r.messages[1].content_count = 0;
             },
             kForwarded},
            // Part types are the backend's to judge.
            {"NullPartType", [](T& r) { r.parts[0].type = nullptr; }, kForwarded},
        },
    })),
    CaseName());

}  // namespace
}  // namespace kavio_test
