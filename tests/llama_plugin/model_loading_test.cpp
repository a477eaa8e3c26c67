// Loading models: the refusals of create and what a failed create leaves alone.
#include <gtest/gtest.h>

#include <string>

#include "plugin_session.hpp"

namespace llama_e2e {
namespace {

using ModelLoading = PluginSession;

struct LoadFailure {
    const char* name;
    std::string model_path;
    const char* device;
    std::string template_path;
    int32_t status;
    std::string log;  // the backend's error line
};

TEST_F(ModelLoading, RefusalsCarryTheirCodeAndLogLine) {
    const std::string missing = fixture("no_such_model.gguf");
    const std::string oracle = fixture("oracle.gguf");
    const std::string encdec = fixture("encdec.gguf");
    const std::string no_template = temp_path("no_such_template.jinja");
    const LoadFailure cases[] = {
        {"missing model", missing, nullptr, "", KAVIO_ERROR_MODEL_LOAD,
         "llama_cpp: failed to load GGUF model " + missing},
        {"empty model path", "", nullptr, "", KAVIO_ERROR_INVALID_ARGUMENT,
         "llama_cpp: create requires a non-empty model_path"},
        {"unknown device", oracle, "NoSuchDevice", "", KAVIO_ERROR_UNKNOWN_DEVICE,
         "llama_cpp: device 'NoSuchDevice' does not exist"},
        {"encoder-decoder", encdec, nullptr, "", KAVIO_ERROR_INVALID_MODEL_FORMAT,
         "llama_cpp: encoder-decoder models are not supported by the LlmBackend API"},
        {"unreadable template", oracle, nullptr, no_template, KAVIO_ERROR_FILE_NOT_FOUND,
         "llama_cpp: cannot read chat template " + no_template},
    };
    for (const LoadFailure& c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        kavio_LlmCreateInput input = create_input(c.model_path);
        input.device = c.device;
        input.chat_template_path = c.template_path.empty() ? nullptr : c.template_path.c_str();
        kavio_LLM* handle = reinterpret_cast<kavio_LLM*>(1);
        EXPECT_EQ(create(input, &handle), c.status);
        EXPECT_EQ(handle, nullptr);
        EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, c.log)) << captured_text();
    }
}

TEST_F(ModelLoading, ChatTemplateFileMayHoldUpToFourMebibytes) {
    const std::string oracle = fixture("oracle.gguf");
    const std::size_t limit = 4u * 1024u * 1024u;
    const std::string fits = temp_path("template_fits.jinja");
    const std::string too_big = temp_path("template_too_big.jinja");
    write_file(fits, std::string(limit, 'x'));
    write_file(too_big, std::string(limit + 1, 'x'));

    kavio_LlmCreateInput input = create_input(oracle);
    kavio_LLM* handle = nullptr;
    input.chat_template_path = too_big.c_str();
    EXPECT_EQ(create(input, &handle), KAVIO_ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, "llama_cpp: cannot read chat template " + too_big));
    input.chat_template_path = fits.c_str();
    EXPECT_EQ(create(input, &handle), KAVIO_OK);
}

TEST_F(ModelLoading, FailedCreateLeavesOtherHandlesWorking) {
    kavio_LLM* handle = load("random.gguf");
    ASSERT_NE(handle, nullptr);
    Request request;
    request.tokens = {1, 266, 271, 272, 275};
    request.max_tokens = 6;
    const Generation before = generate(handle, request);
    ASSERT_EQ(before.status, KAVIO_OK);

    const std::string missing = fixture("no_such_model.gguf");
    kavio_LLM* failed = nullptr;
    EXPECT_EQ(create(create_input(missing), &failed), KAVIO_ERROR_MODEL_LOAD);
    EXPECT_EQ(create(create_input(fixture("encdec.gguf")), &failed), KAVIO_ERROR_INVALID_MODEL_FORMAT);

    clear_log();
    const Generation after = generate(handle, request);
    ASSERT_EQ(after.status, KAVIO_OK);
    EXPECT_EQ(after.text, before.text);
    // The handle kept its cache.
    EXPECT_EQ(reuse_lines(), std::vector<std::string>{"llama_cpp: prefix cache reused 4 tokens, evaluating 1"});
}

TEST_F(ModelLoading, SmallBatchesAndOneThreadGiveTheSameText) {
    kavio_LLM* standard = load("random.gguf");
    ASSERT_NE(standard, nullptr);
    kavio_LlmCreateInput input = create_input(fixture("random.gguf"));
    input.n_batch = 2;
    input.n_ubatch = 1;
    input.n_threads = 1;
    input.n_threads_batch = 1;
    kavio_LLM* small = nullptr;
    ASSERT_EQ(create(input, &small), KAVIO_OK);
    EXPECT_NE(lines_starting_with("llama_cpp: loaded ").back().message.find(", batch=2, "), std::string::npos);
    Request request;
    request.tokens = {1, 266, 271, 272, 275, 278, 280};
    request.max_tokens = 16;
    const Generation expected = generate(standard, request);
    ASSERT_EQ(expected.status, KAVIO_OK);
    const Generation g = generate(small, request);
    ASSERT_EQ(g.status, KAVIO_OK);
    EXPECT_EQ(g.text, expected.text);
}

TEST_F(ModelLoading, SequencesBeyondLlamaCppsLimitAreRefusedBeforeTheContext) {
    kavio_LlmCreateInput input = create_input(fixture("oracle.gguf"));
    input.n_seq_max = 100000;  // beyond llama.cpp's sequence limit
    kavio_LLM* handle = nullptr;
    EXPECT_EQ(create(input, &handle), KAVIO_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, "llama_cpp: n_seq_max 100000 is above llama.cpp's limit of 256 "
                                             "sequences per context"))
        << captured_text();
}

}  // namespace
}  // namespace llama_e2e
