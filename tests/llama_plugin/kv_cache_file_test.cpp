// KV-cache state files: the round trip, and what a refused or broken file
// leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "bounded_child.hpp"
#include "plugin_session.hpp"

namespace llama_e2e {
namespace {

using KvCacheFile = PluginSession;

const std::vector<int32_t> kPrompt = {1, 266, 271, 272, 275, 278};

int32_t save(kavio_LLM* handle, const std::string& path) {
    kavio_KvCacheSaveInput input{path.c_str()};
    return kavio_llm_save_kv_cache(handle, &input, nullptr);
}

int32_t load_file(kavio_LLM* handle, const std::string& path) {
    kavio_KvCacheLoadInput input{path.c_str()};
    return kavio_llm_load_kv_cache(handle, &input, nullptr);
}

Request prompt_request(std::vector<int32_t> tokens = kPrompt) {
    Request request;
    request.tokens = std::move(tokens);
    request.max_tokens = 8;
    return request;
}

// Generates the prompt again on a handle whose cache holds it: all but its
// last token come from the cache, and the text is the one first generated.
void expect_continues_from_cache(kavio_LLM* handle, const std::string& first_text) {
    clear_log();
    const Generation again = generate(handle, prompt_request());
    ASSERT_EQ(again.status, KAVIO_OK);
    EXPECT_EQ(reuse_lines(), std::vector<std::string>{"llama_cpp: prefix cache reused 5 tokens, evaluating 1"});
    EXPECT_EQ(again.text, first_text);
}

TEST_F(KvCacheFile, SavedCacheIsReusedAfterResetAndLoad) {
    kavio_LLM* handle = load("random.gguf");
    ASSERT_NE(handle, nullptr);
    const Generation first = generate(handle, prompt_request());
    ASSERT_EQ(first.status, KAVIO_OK);
    const std::string path = temp_path("round_trip.session");
    ASSERT_EQ(save(handle, path), KAVIO_OK);
    ASSERT_EQ(kavio_llm_reset(handle), KAVIO_OK);
    ASSERT_EQ(load_file(handle, path), KAVIO_OK) << captured_text();
    expect_continues_from_cache(handle, first.text);
}

TEST_F(KvCacheFile, LoadedCacheServesAnotherHandle) {
    kavio_LLM* writer = load("random.gguf");
    kavio_LLM* reader = load("random.gguf");
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    const Generation first = generate(writer, prompt_request());
    ASSERT_EQ(first.status, KAVIO_OK);
    const std::string path = temp_path("shared.session");
    ASSERT_EQ(save(writer, path), KAVIO_OK);
    ASSERT_EQ(load_file(reader, path), KAVIO_OK);
    expect_continues_from_cache(reader, first.text);
}

TEST_F(KvCacheFile, EmptyCacheRoundTrips) {
    kavio_LLM* empty = load("random.gguf");
    kavio_LLM* used = load("random.gguf");
    ASSERT_NE(empty, nullptr);
    ASSERT_NE(used, nullptr);
    const std::string path = temp_path("empty.session");
    ASSERT_EQ(save(empty, path), KAVIO_OK);
    const Generation reference = generate(empty, prompt_request());
    ASSERT_EQ(generate(used, prompt_request()).status, KAVIO_OK);
    ASSERT_EQ(load_file(used, path), KAVIO_OK);
    clear_log();
    const Generation after = generate(used, prompt_request());
    ASSERT_EQ(after.status, KAVIO_OK);
    EXPECT_TRUE(reuse_lines().empty()) << captured_text();
    EXPECT_EQ(after.text, reference.text);
}

// A handle with a cache of the prompt and eight generated tokens, and the
// output a fresh handle gives for the same prompt.
class RefusedLoad : public KvCacheFile {
protected:
    void SetUp() override {
        KvCacheFile::SetUp();
        handle_ = load("random.gguf");
        ASSERT_NE(handle_, nullptr);
        expected_ = generate(handle_, prompt_request());
        ASSERT_EQ(expected_.status, KAVIO_OK);
    }

    // The load fails with the status and the cache stays as it was.
    void expect_refused_and_kept(const std::string& path, int32_t status, const std::string& log) {
        clear_log();
        EXPECT_EQ(load_file(handle_, path), status);
        EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, log)) << captured_text();
        expect_continues_from_cache(handle_, expected_.text);
    }

    kavio_LLM* handle_ = nullptr;
    Generation expected_;
};

TEST_F(RefusedLoad, MissingFile) {
    const std::string path = temp_path("no_such.session");
    expect_refused_and_kept(path, KAVIO_ERROR_INVALID_MODEL_FORMAT, "llama_cpp: failed to load session " + path);
}

TEST_F(RefusedLoad, BadHeader) {
    const std::string path = temp_path("bad_header.session");
    write_file(path, std::string(64, 'x'));
    expect_refused_and_kept(path, KAVIO_ERROR_INVALID_MODEL_FORMAT, "llama_cpp: failed to load session " + path);
}

TEST_F(RefusedLoad, MoreTokensThanTheContext) {
    // 300 prompt tokens fit a context of 512 but not this handle's 256.
    kavio_LLM* large = load("random.gguf", 512);
    ASSERT_NE(large, nullptr);
    Request request;
    request.tokens.assign(300, 272);
    request.tokens[0] = 1;
    request.max_tokens = 1;
    const Generation g = generate(large, request);
    ASSERT_EQ(g.status, KAVIO_OK);
    const int64_t cached = 300 + g.output.generated_tokens;
    const std::string path = temp_path("large.session");
    ASSERT_EQ(save(large, path), KAVIO_OK);
    expect_refused_and_kept(path, KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED,
                            "llama_cpp: session contains too many tokens (" + std::to_string(cached) + ")");
}

// Names in the directory of path that start with its file name followed by
// more (temporaries left behind).
std::vector<std::string> leftovers(const std::string& path) {
    const std::filesystem::path file(path);
    const std::string stem = file.filename().string();
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.size() > stem.size() && name.compare(0, stem.size(), stem) == 0) found.push_back(name);
    }
    return found;
}

TEST_F(KvCacheFile, FailedSaveKeepsThePreviousFile) {
    kavio_LLM* handle = load("random.gguf");
    ASSERT_NE(handle, nullptr);
    const Generation first = generate(handle, prompt_request());
    ASSERT_EQ(first.status, KAVIO_OK);
    const std::string path = temp_path("checkpoint.session");
    ASSERT_EQ(save(handle, path), KAVIO_OK);
    const auto good_size = std::filesystem::file_size(path);

    // A longer conversation, whose save cannot be written whole: the child may
    // write files of at most half the old size (RLIMIT_FSIZE; the signal it
    // would raise ignored, so the write fails with EFBIG instead).
    std::vector<int32_t> longer = kPrompt;
    longer.insert(longer.end(), {272, 275, 278, 271, 266, 284});
    ASSERT_EQ(generate(handle, prompt_request(longer)).status, KAVIO_OK);
    const ChildRun child = run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{good_size / 2, good_size / 2};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed\n");
        clear_log();
        return status_report(save(handle, path));
    });
    ASSERT_TRUE(child.finished) << child.ending;
    const ChildReport report = read_report(child);
    EXPECT_EQ(report.status, KAVIO_ERROR_UNKNOWN) << report.text();
    EXPECT_NE(report.text().find("llama_cpp: failed to save session " + path + ": "), std::string::npos)
        << report.text();
    EXPECT_EQ(std::filesystem::file_size(path), good_size);
    EXPECT_TRUE(leftovers(path).empty()) << leftovers(path).front();

    // The old checkpoint still loads and continues as before.
    ASSERT_EQ(kavio_llm_reset(handle), KAVIO_OK);
    ASSERT_EQ(load_file(handle, path), KAVIO_OK) << captured_text();
    expect_continues_from_cache(handle, first.text);
}

TEST_F(KvCacheFile, TruncatedStateLeavesAnEmptyCache) {
    kavio_LLM* writer = load("random.gguf");
    kavio_LLM* reader = load("random.gguf");
    kavio_LLM* fresh = load("random.gguf");
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(generate(writer, prompt_request()).status, KAVIO_OK);
    const std::string path = temp_path("truncated.session");
    ASSERT_EQ(save(writer, path), KAVIO_OK);
    // Keep the header and the token list; cut the state in the middle.
    const auto size = std::filesystem::file_size(path);
    ASSERT_GT(size, 200u);
    std::filesystem::resize_file(path, size / 2);

    const std::vector<int32_t> other = {1, 271, 275, 284};
    ASSERT_EQ(generate(reader, prompt_request(other)).status, KAVIO_OK);
    EXPECT_EQ(load_file(reader, path), KAVIO_ERROR_INVALID_MODEL_FORMAT);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, "llama_cpp: failed to load session " + path)) << captured_text();

    clear_log();
    const Generation after = generate(reader, prompt_request(other));
    ASSERT_EQ(after.status, KAVIO_OK);
    EXPECT_TRUE(reuse_lines().empty()) << captured_text();
    EXPECT_EQ(after.text, generate(fresh, prompt_request(other)).text);
}

}  // namespace
}  // namespace llama_e2e
