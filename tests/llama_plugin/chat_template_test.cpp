// Rendering chat messages with the model's template or a given one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin_session.hpp"

namespace llama_e2e {
namespace {

using ChatTemplate = PluginSession;

// Holds a copy of the prompt, not the plugin's pointer, so a test can keep several renderings and
// compare them after their buffers are gone.
struct Rendered {
    int32_t status;
    std::string prompt;
};

// Asserts nothing itself: the status comes back beside the text, and a test checks it before
// trusting the prompt. The messages and the tools string are only borrowed for the length of the
// call.
Rendered render(kavio_LLM* handle, const std::vector<kavio_ChatMessage>& messages, bool add_generation_prompt,
                const char* tools = nullptr) {
    kavio_LlmApplyChatTemplateInput input{};
    // data() of an empty vector need not be null, so an empty conversation is passed as a definite
    // null with a count of 0.
    input.messages = messages.empty() ? nullptr : messages.data();
    input.message_count = static_cast<int32_t>(messages.size());
    input.tools = tools;
    input.add_generation_prompt = add_generation_prompt;
    kavio_LlmApplyChatTemplateOutput output{};
    Rendered rendered{kavio_llm_apply_chat_template(handle, &input, &output), ""};
    // A std::string cannot be built from null, so a call that gives no prompt leaves the "" set
    // above. The copy has to be made before kavio_free releases the buffer.
    if (output.prompt != nullptr) rendered.prompt = output.prompt;
    kavio_free(output.prompt);
    return rendered;
}

const std::vector<kavio_ChatMessage> kConversation = {
    {"system", "Be brief."},
    {"user", "Hi"},
};

TEST_F(ChatTemplate, ModelTemplateRendersChatMl) {
    kavio_LLM* handle = load("oracle.gguf");
    ASSERT_NE(handle, nullptr);
    const Rendered with_opener = render(handle, kConversation, true);
    ASSERT_EQ(with_opener.status, KAVIO_OK);
    EXPECT_EQ(with_opener.prompt,
              "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
              "<|im_start|>assistant\n");
    const Rendered without_opener = render(handle, kConversation, false);
    EXPECT_EQ(without_opener.prompt, "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n");
    // An empty conversation is valid input: nothing is rendered for messages and only the opener
    // remains.
    const Rendered opener_only = render(handle, {}, true);
    ASSERT_EQ(opener_only.status, KAVIO_OK);
    EXPECT_EQ(opener_only.prompt, "<|im_start|>assistant\n");
}

TEST_F(ChatTemplate, MissingRoleIsUserAndMissingContentIsEmpty) {
    kavio_LLM* handle = load("oracle.gguf");
    ASSERT_NE(handle, nullptr);
    // Each message lacks a different field, so the two defaults are seen separately: "user"
    // appears before "Hi", and nothing stands between the assistant's header and its end mark.
    const Rendered rendered = render(handle, {{nullptr, "Hi"}, {"assistant", nullptr}}, false);
    ASSERT_EQ(rendered.status, KAVIO_OK);
    EXPECT_EQ(rendered.prompt, "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<|im_end|>\n");
}

TEST_F(ChatTemplate, ToolsAreLoggedButDoNotChangeTheRendering) {
    kavio_LLM* handle = load("oracle.gguf");
    ASSERT_NE(handle, nullptr);
    const Rendered plain = render(handle, kConversation, true);
    // Emptied after loading and the plain rendering, so the line looked for below can only come
    // from the call with tools.
    clear_log();
    const Rendered with_tools = render(handle, kConversation, true, R"([{"name": "clock"}])");
    ASSERT_EQ(with_tools.status, KAVIO_OK);
    EXPECT_EQ(with_tools.prompt, plain.prompt);
    EXPECT_TRUE(has_message(KAVIO_LOG_DEBUG,
                         "llama_cpp: tools were supplied, but llama_chat_apply_template has no tools parameter"))
        << captured_text();
}

const char* const kGemmaStyle =
    "{% for message in messages %}"
    "{{ '<start_of_turn>' + message['role'] + '\n' + message['content'] + '<end_of_turn>\n' }}"
    "{% endfor %}";
// This is not what the Jinja text above would print. That would give a "system" turn and no
// opener; here the system text is merged into the user turn and the opener says "model". The
// template is therefore recognised as a built-in format, not executed.
const char* const kGemmaRendering =
    "<start_of_turn>user\nBe brief.\n\nHi<end_of_turn>\n<start_of_turn>model\n";

TEST_F(ChatTemplate, GivenTemplateTextOrFileWinsOverTheModels) {
    const std::string oracle = fixture("oracle.gguf");
    const std::string file = temp_path("gemma.jinja");
    write_file(file, kGemmaStyle);
    const std::string missing_file = temp_path("never_read.jinja");

    kavio_LlmCreateInput from_text = create_input(oracle);
    from_text.chat_template = kGemmaStyle;
    from_text.chat_template_path = missing_file.c_str();  // the text wins; the file is never opened
    kavio_LlmCreateInput from_file = create_input(oracle);
    // Empty text counts as not given, which lets the path decide.
    from_file.chat_template = "";
    from_file.chat_template_path = file.c_str();
    for (const kavio_LlmCreateInput* input : {&from_text, &from_file}) {
        kavio_LLM* handle = nullptr;
        ASSERT_EQ(create(*input, &handle), KAVIO_OK) << captured_text();
        const Rendered rendered = render(handle, kConversation, true);
        ASSERT_EQ(rendered.status, KAVIO_OK);
        EXPECT_EQ(rendered.prompt, kGemmaRendering);
    }
}

// Text that is none of llama.cpp's built-in formats is a Jinja template
// (jinja_chat_template_test.cpp); plain text renders as itself there.
TEST_F(ChatTemplate, TextOfNoBuiltInFormatIsRenderedAsJinja) {
    kavio_LlmCreateInput input = create_input(fixture("oracle.gguf"));
    input.chat_template = "no built-in format knows this";
    kavio_LLM* handle = nullptr;
    ASSERT_EQ(create(input, &handle), KAVIO_OK);
    // The template has no expressions, so neither the conversation nor the generation prompt
    // leaves a trace in the result.
    const Rendered rendered = render(handle, kConversation, true);
    ASSERT_EQ(rendered.status, KAVIO_OK) << captured_text();
    EXPECT_EQ(rendered.prompt, "no built-in format knows this");
}

TEST_F(ChatTemplate, RenderingLongerThanTheFirstBufferIsComplete) {
    // This template adds 79 bytes to every empty user message, more than the
    // 72 the first buffer allows per message, so a hundred of them overflow it.
    kavio_LlmCreateInput input = create_input(fixture("oracle.gguf"));
    // This is the name of a built-in format, not template text.
    input.chat_template = "gigachat";
    kavio_LLM* handle = nullptr;
    ASSERT_EQ(create(input, &handle), KAVIO_OK);
    const std::vector<kavio_ChatMessage> messages(100, kavio_ChatMessage{"user", ""});
    std::string expected = "<s>";
    for (int i = 0; i < 100; ++i) {
        expected += "user<|role_sep|><|message_sep|>available functions<|role_sep|>[]<|message_sep|>";
    }
    expected += "assistant<|role_sep|>";
    // Makes sure the rendering really outgrows the first buffer: 3 + 100 * 79 + 21 = 7924 bytes
    // against 2 * (256 + 3600) = 7712. With n messages the condition is 24 + 79n > 512 + 72n, so
    // fewer than 70 would no longer test the overflow.
    ASSERT_GT(expected.size(), 2u * (256u + 100u * 36u));
    const Rendered rendered = render(handle, messages, true);
    ASSERT_EQ(rendered.status, KAVIO_OK);
    EXPECT_EQ(rendered.prompt, expected);
}

}  // namespace
}  // namespace llama_e2e
