// Rendering typed chat messages into a prompt with typed media markers.
#include <gtest/gtest.h>

#include <string>

#include "vlm_session.hpp"

namespace llama_e2e {
namespace {

using VlmChatTemplate = VlmSession;

// The three strings are initialized in the order they are defined, so M has to stay above the two
// markers built from it.
const std::string M = "<__media__>";
const std::string IMG = M + "<__kavio_image__>";
const std::string AUD = M + "<__kavio_audio__>";

TEST_F(VlmChatTemplate, MarkersFollowMessageAndPartOrder) {
    kavio_VLM* handle = load_vlm("mmproj_both.gguf");
    ASSERT_NE(handle, nullptr);
    // The messages cover the lenient inputs: a null role becomes "user", the string given with a
    // media part does not reach the prompt, a null text adds nothing, and a message without parts
    // still gets its empty turn.
    const auto [status, prompt] = render(
        handle, {{nullptr, {{"text", "X"}, {"image"}, {"text", "Y"}, {"input_audio", "ignored"}}},
                 {"assistant", {{"text", "Z"}, {"text", nullptr}}},
                 {"user", {{"audio"}, {"image_url", "https://example.invalid/cat.png"}}},
                 {"user", {}}});
    ASSERT_EQ(status, KAVIO_OK) << captured_text();
    // The render closes with an opened assistant turn that no message asked for, which is where
    // the model's answer would start. "image" and "image_url" give the same marker, as do "audio"
    // and "input_audio".
    EXPECT_EQ(prompt, "<|im_start|>user\nX" + IMG + "Y" + AUD + "<|im_end|>\n" +
                          "<|im_start|>assistant\nZ<|im_end|>\n" +
                          "<|im_start|>user\n" + AUD + IMG + "<|im_end|>\n" +
                          "<|im_start|>user\n<|im_end|>\n" + "<|im_start|>assistant\n");
}

TEST_F(VlmChatTemplate, TemplateFromTheCreateRecordWins) {
    // The path string is declared outside the loop because the create record only borrows its
    // c_str() pointer.
    const std::string path = temp_path("vlm_template.txt");
    write_file(path, "gemma");
    for (const bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "template file" : "template text");
        kavio_VlmCreateInput input = vlm_input(fixture("oracle.gguf"), fixture("mmproj_vision.gguf"));
        if (from_file) {
            input.chat_template_path = path.c_str();
        } else {
            input.chat_template = "gemma";
            input.chat_template_path = "/no/such/template";  // text wins, the file is not read
        }
        kavio_VLM* handle = nullptr;
        ASSERT_EQ(create_vlm(input, &handle), KAVIO_OK) << captured_text();
        const auto [status, prompt] = render(handle, {{"user", {{"image"}, {"text", "Hi"}}}});
        ASSERT_EQ(status, KAVIO_OK);
        // The gemma layout calls the answering side "model" and has no <|im_start|>, so this text
        // cannot come from the template used in the previous test.
        EXPECT_EQ(prompt, "<start_of_turn>user\n" + IMG + "Hi<end_of_turn>\n<start_of_turn>model\n");
    }
}

// One refused render: the projector to load, the arguments of the call, and the status and log
// line it has to give.
struct Refusal {
    const char* name;
    const char* projector;
    std::vector<Message> messages;
    const char* tools;
    bool grounding;
    int32_t status;
    std::string log;  // "" for none
};

TEST_F(VlmChatTemplate, RefusalsCarryTheirCodeAndLogLine) {
    const std::string grounding = "llama_cpp VLM: grounding mode is not exposed by libmtmd";
    // The first row sets tools and grounding together and expects the grounding line, which fixes
    // the order of the two checks; the second row drops grounding to reach the tools refusal. Two
    // rows put a valid text part before the bad one, so a partly built prompt would show.
    const std::vector<Refusal> cases = {
        {"grounding before tools", "mmproj_vision.gguf", {{"user", {{"text", "a"}}}}, "[{}]", true,
         KAVIO_ERROR_PARAMETER_NOT_SUPPORTED, grounding},
        {"tools", "mmproj_vision.gguf", {{"user", {{"text", "a"}}}}, "[{}]", false,
         KAVIO_ERROR_PARAMETER_NOT_SUPPORTED, "llama_cpp VLM: tool templates are not exposed by libmtmd"},
        {"unknown part type", "mmproj_both.gguf", {{"user", {{"text", "a"}, {"video"}}}}, nullptr, false,
         KAVIO_ERROR_NOT_SUPPORTED, "llama_cpp VLM: unsupported content type 'video'"},
        {"audio on a vision projector", "mmproj_vision.gguf", {{"user", {{"audio"}}}}, nullptr, false,
         KAVIO_ERROR_NOT_SUPPORTED, ""},
        {"image on an audio projector", "mmproj_audio.gguf", {{"user", {{"image_url"}}}}, nullptr, false,
         KAVIO_ERROR_NOT_SUPPORTED, ""},
        {"part without a type", "mmproj_vision.gguf", {{"user", {{"text", "a"}, {nullptr, "b"}}}}, nullptr,
         false, KAVIO_ERROR_INVALID_ARGUMENT, ""},
        {"empty part type", "mmproj_vision.gguf", {{"user", {{""}}}}, nullptr, false,
         KAVIO_ERROR_INVALID_ARGUMENT, ""},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        kavio_VLM* handle = load_vlm(c.projector);
        ASSERT_NE(handle, nullptr);
        // Cleared after loading, because a successful load logs lines with the same prefix and
        // they would be counted below.
        clear_log();
        const auto [status, prompt] = render(handle, c.messages, c.tools, c.grounding);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(prompt, "");
        // Lines are gathered whatever their level, so a row without a log text demands silence
        // from the backend, and a row with one allows no second line beside it.
        const auto lines = lines_starting_with("llama_cpp VLM:");
        if (c.log.empty()) {
            EXPECT_TRUE(lines.empty()) << captured_text();
        } else {
            ASSERT_EQ(lines.size(), 1u) << captured_text();
            EXPECT_EQ(lines[0].message, c.log);
            EXPECT_EQ(lines[0].level, KAVIO_LOG_ERROR);
        }
    }
}

TEST_F(VlmChatTemplate, TemplateLlamaCppCannotUseIsNotSupported) {
    kavio_VlmCreateInput input = vlm_input(fixture("oracle.gguf"), fixture("mmproj_vision.gguf"));
    // An unusable template does not stop the create; the refusal comes when a render first needs
    // it.
    input.chat_template = "{{ no template llama.cpp knows }}";
    kavio_VLM* handle = nullptr;
    ASSERT_EQ(create_vlm(input, &handle), KAVIO_OK);
    EXPECT_EQ(render(handle, {{"user", {{"text", "a"}}}}).first, KAVIO_ERROR_NOT_SUPPORTED);
}

}  // namespace
}  // namespace llama_e2e
