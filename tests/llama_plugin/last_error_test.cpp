// A call that fails inside the plugin explains itself in
// kavio_last_error_message(): the call's name and the first error line
// logged during the call, whether the host listens to the log or silenced it.
// Before, the explanation existed only in the log and the last error was "".
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "embedding_session.hpp"

namespace llama_e2e {
namespace {

struct Failure {
    const char* name;
    std::function<int32_t()> call;
    int32_t status;
    std::vector<std::string> parts;  // the first starts the text, the others appear in it
};

struct LogMode {
    const char* name;
    void (*apply)();
};

void hook_listens() {}
void hook_removed() { kavio_log = nullptr; }
void level_above_error() { kavio_log_level = static_cast<kavio_LogLevel>(KAVIO_LOG_ERROR + 1); }

const LogMode kLogModes[] = {
    {"log hook listening", hook_listens},
    {"log hook NULL", hook_removed},
    {"threshold above error", level_above_error},
};

using BackendExplanation = EmbeddingSession;

TEST_F(BackendExplanation, FailuresCarryTheFirstErrorLineOfTheCall) {
    kavio_LLM* llm = load("oracle.gguf");
    kavio_Embedding* embedding = open("bert_mean.gguf");
    ASSERT_NE(llm, nullptr);
    ASSERT_NE(embedding, nullptr);

    const std::string no_directory = temp_path("no_such_directory/state.bin");
    const std::string not_a_model = temp_path("not_a_model.gguf");
    write_file(not_a_model, "this is not a model file\n");

    const Failure failures[] = {
        {"save into a missing directory",
         [&] {
             const kavio_KvCacheSaveInput input{no_directory.c_str()};
             return kavio_llm_save_kv_cache(llm, &input, nullptr);
         },
         KAVIO_ERROR_UNKNOWN,
         {"llm.save_kv_cache: llama_cpp: failed to save session ", no_directory, "No such file or directory"}},
        {"model file that does not load",
         [&] {
             kavio_LLM* handle = nullptr;
             return create(create_input(not_a_model), &handle);
         },
         KAVIO_ERROR_MODEL_LOAD,
         // The parser's complaint, before the loader's and the plugin's lines.
         {"llm.create: llama.cpp: ", "invalid magic characters"}},
        {"embedding row longer than the model's context",
         [&] {
             return encode(embedding, {Row(fx::kBertTrainedContext + 1, fx::kWpCat)}).status;
         },
         KAVIO_ERROR_INVALID_ARGUMENT,
         {"embedding.encode: llama_cpp embedding: row 0 has 65 tokens, model was trained for 64"}},
    };

    const kavio_LogLevel level = kavio_log_level;
    for (const LogMode& mode : kLogModes) {
        for (const Failure& failure : failures) {
            SCOPED_TRACE(std::string(mode.name) + ", " + failure.name);
            mode.apply();
            const int32_t status = failure.call();
            const std::string error = kavio_last_error_message();
            kavio_log_level = level;
            start_log_capture();

            EXPECT_EQ(status, failure.status);
            EXPECT_EQ(error.rfind(failure.parts[0], 0), 0u) << error;
            for (const std::string& part : failure.parts) {
                EXPECT_NE(error.find(part), std::string::npos) << error;
            }
            // The next call that succeeds leaves no text.
            EXPECT_EQ(kavio_llm_reset(llm), KAVIO_OK);
            EXPECT_STREQ(kavio_last_error_message(), "");
        }
    }
}

}  // namespace
}  // namespace llama_e2e
