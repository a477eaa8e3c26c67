// Handles on the sequences of one context (kavio_llm_create_sequence): each
// generates, caches, saves and loads its own sequence as a handle of its own
// context would; the count is bounded by n_seq_max; the context stays while
// any handle on it does.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "oracle_chain.hpp"
#include "plugin_session.hpp"

namespace llama_e2e {
namespace {

namespace fx = kavio::fixtures;

class SequenceHandles : public PluginSession {
protected:
    void TearDown() override {
        for (kavio_LLM* handle : sequences_) kavio_llm_destroy(handle);
        PluginSession::TearDown();
    }
    // A context of n sequences on the fixture; its first handle.
    kavio_LLM* context_of(const std::string& fixture_name, int32_t sequences, int32_t n_ctx = 0) {
        kavio_LlmCreateInput input = create_input(fixture(fixture_name), n_ctx);
        input.n_seq_max = sequences;
        kavio_LLM* handle = nullptr;
        EXPECT_EQ(create(input, &handle), KAVIO_OK) << captured_text();
        return handle;
    }
    // Another handle on base's context; fails the test when none opens.
    kavio_LLM* open_on(kavio_LLM* base) {
        kavio_LLM* handle = nullptr;
        EXPECT_EQ(kavio_llm_create_sequence(base, &handle), KAVIO_OK) << captured_text();
        if (handle != nullptr) sequences_.push_back(handle);
        return handle;
    }
    // Destroys a handle opened with open_on.
    void close(kavio_LLM* handle) {
        ASSERT_EQ(kavio_llm_destroy(handle), KAVIO_OK);
        sequences_.erase(std::remove(sequences_.begin(), sequences_.end(), handle), sequences_.end());
    }

private:
    std::vector<kavio_LLM*> sequences_;
};

Request numbered(int32_t token, int32_t max_tokens = 24) {
    Request request;
    request.tokens = {1, 266, token, 275};
    request.max_tokens = max_tokens;
    return request;
}

TEST_F(SequenceHandles, EachSequenceGeneratesAsAHandleOfItsOwn) {
    kavio_LLM* alone = load("random.gguf");
    kavio_LLM* base = context_of("random.gguf", 4);
    ASSERT_NE(alone, nullptr);
    ASSERT_NE(base, nullptr);
    kavio_LLM* second = open_on(base);
    kavio_LLM* third = open_on(second);  // a sequence opens others too
    ASSERT_NE(third, nullptr);
    const std::vector<kavio_LLM*> handles = {base, second, third};
    const int32_t tokens[] = {271, 284, 278};
    std::vector<std::string> expected;
    for (const int32_t token : tokens) {
        const Generation run = generate(alone, numbered(token));
        ASSERT_EQ(run.status, KAVIO_OK);
        expected.push_back(run.text);
        ASSERT_EQ(kavio_llm_reset(alone), KAVIO_OK);
    }

    // Interleaved turns: each continues from its own cache alone.
    for (size_t i = 0; i < handles.size(); ++i) {
        EXPECT_EQ(generate(handles[i], numbered(tokens[i])).text, expected[i]) << i;
    }
    clear_log();
    for (size_t i = 0; i < handles.size(); ++i) {
        Request again = numbered(tokens[i]);
        again.tokens.push_back(272);
        const Generation run = generate(handles[i], again);
        ASSERT_EQ(run.status, KAVIO_OK);
        Generation reference = generate(alone, again);
        EXPECT_EQ(run.text, reference.text) << i;
        ASSERT_EQ(kavio_llm_reset(alone), KAVIO_OK);
    }
    // Every sequence reused its own prompt.
    EXPECT_EQ(reuse_lines().size(), handles.size()) << captured_text();

    // Three host threads at once on the one context.
    for (kavio_LLM* handle : handles) ASSERT_EQ(kavio_llm_reset(handle), KAVIO_OK);
    std::vector<std::string> texts(handles.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < handles.size(); ++i) {
        threads.emplace_back([&, i] { texts[i] = generate(handles[i], numbered(tokens[i])).text; });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(texts, expected);

    kavio_TokenizeInput text{"Hello", KAVIO_TOKENIZE_ADD_SPECIAL | KAVIO_TOKENIZE_PARSE_SPECIAL};
    kavio_TokenizeOutput ids{};
    ASSERT_EQ(kavio_llm_tokenize(third, &text, &ids), KAVIO_OK);
    EXPECT_GT(ids.token_count, 0);
    kavio_free(ids.token_ids);
    kavio_LlmRuntimeStats stats{};
    ASSERT_EQ(kavio_llm_get_runtime_stats(third, &stats), KAVIO_OK);
    EXPECT_GT(stats.context_bytes, 0);
}

TEST_F(SequenceHandles, TheCountIsBoundedByNSeqMax) {
    kavio_LLM* base = context_of("oracle.gguf", 2);
    ASSERT_NE(base, nullptr);
    kavio_LLM* second = open_on(base);
    ASSERT_NE(second, nullptr);
    kavio_LLM* third = reinterpret_cast<kavio_LLM*>(1);
    EXPECT_EQ(kavio_llm_create_sequence(base, &third), KAVIO_ERROR_BUSY);
    EXPECT_EQ(third, nullptr);
    EXPECT_NE(std::string(kavio_last_error_message()).find("n_seq_max 2"), std::string::npos)
        << kavio_last_error_message();
    // A destroyed sequence gives its place back.
    close(second);
    EXPECT_NE(open_on(base), nullptr);

    // (More than llama.cpp's 256 are refused at create: ModelLoading.)
}

TEST_F(SequenceHandles, TheContextOutlivesTheHandleThatMadeIt) {
    kavio_LlmCreateInput input = create_input(fixture("oracle.gguf"));
    input.n_seq_max = 2;
    kavio_LLM* base = nullptr;
    ASSERT_EQ(kavio_llm_create(&input, &base), KAVIO_OK) << captured_text();
    kavio_LLM* sequence = open_on(base);
    ASSERT_NE(sequence, nullptr);
    Request hello;
    hello.prompt = "Hello";
    ASSERT_EQ(generate(sequence, hello).text, fx::kContinuationAfterHello);
    ASSERT_EQ(kavio_llm_destroy(base), KAVIO_OK);
    // The sequence works on; its cache is still there.
    clear_log();
    EXPECT_EQ(generate(sequence, hello).text, fx::kContinuationAfterHello);
    EXPECT_FALSE(reuse_lines().empty()) << captured_text();
    // The freed place opens again from the sequence.
    EXPECT_NE(open_on(sequence), nullptr);
}

TEST_F(SequenceHandles, ASequenceFillingItsCellsShiftsAloneAndResetFreesThem) {
    // n_ctx 512 for two sequences: 256 cells each, as llama.cpp splits it.
    kavio_LLM* fresh = load("random.gguf");
    kavio_LLM* base = context_of("random.gguf", 2, 512);
    ASSERT_NE(base, nullptr);
    kavio_LLM* other = open_on(base);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(generate(other, numbered(271)).status, KAVIO_OK);

    // A grammar that never completes keeps the end-of-generation token out.
    kavio_SamplerConfig endless{};
    endless.grammar = "root ::= [a-z ] root";
    Request filling;
    filling.tokens = {1, 266, 271, 272, 275, 278};
    filling.max_tokens = 300;
    filling.sampler = &endless;
    clear_log();
    const Generation full = generate(base, filling);
    ASSERT_EQ(full.status, KAVIO_OK) << captured_text();
    EXPECT_EQ(full.finish, "length");
    const std::vector<LogLine> shifts = lines_starting_with("llama_cpp: context shift evicted ");
    ASSERT_EQ(shifts.size(), 1u) << captured_text();
    EXPECT_EQ(shifts[0].message, "llama_cpp: context shift evicted 126 tokens (head 4, cached 256 -> 130)");

    // The other sequence's cache is as it was: its next turn reuses it and
    // continues as on a handle of its own.
    Request again = numbered(271);
    again.tokens.push_back(272);
    clear_log();
    EXPECT_EQ(generate(other, again).text, generate(fresh, again).text);
    EXPECT_EQ(reuse_lines().size(), 1u) << captured_text();

    // A reset frees the sequence's cells: its state shrinks to an empty one.
    kavio_LlmRuntimeStats filled{};
    ASSERT_EQ(kavio_llm_get_runtime_stats(base, &filled), KAVIO_OK);
    ASSERT_EQ(kavio_llm_reset(base), KAVIO_OK);
    kavio_LlmRuntimeStats emptied{};
    ASSERT_EQ(kavio_llm_get_runtime_stats(base, &emptied), KAVIO_OK);
    EXPECT_LT(emptied.context_bytes * 10, filled.context_bytes);
}

TEST_F(SequenceHandles, ASequenceSavesAndLoadsItsOwnState) {
    kavio_LLM* base = context_of("random.gguf", 3);
    ASSERT_NE(base, nullptr);
    kavio_LLM* writer = open_on(base);
    kavio_LLM* reader = open_on(base);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(generate(base, numbered(278)).status, KAVIO_OK);
    ASSERT_EQ(generate(writer, numbered(271)).status, KAVIO_OK);
    const std::string path = temp_path("sequence.session");
    const kavio_KvCacheSaveInput save{path.c_str()};
    ASSERT_EQ(kavio_llm_save_kv_cache(writer, &save, nullptr), KAVIO_OK) << captured_text();

    // Loaded into another sequence, the writer's prompt is reused there and
    // continues as on the writer; the base's own cache is untouched.
    const kavio_KvCacheLoadInput from_path{path.c_str()};
    ASSERT_EQ(kavio_llm_load_kv_cache(reader, &from_path, nullptr), KAVIO_OK) << captured_text();
    Request next = numbered(271);
    next.tokens.push_back(272);
    clear_log();
    const Generation from_file = generate(reader, next);
    const Generation on_writer = generate(writer, next);
    const Generation on_base = generate(base, numbered(278));
    ASSERT_EQ(from_file.status, KAVIO_OK);
    EXPECT_EQ(from_file.text, on_writer.text);
    EXPECT_EQ(reuse_lines().size(), 3u) << captured_text();

    // A context of another sequence count refuses it (llama.cpp's layout
    // differs) and starts from an empty cache.
    kavio_LLM* single = load("random.gguf");
    EXPECT_EQ(kavio_llm_load_kv_cache(single, &from_path, nullptr), KAVIO_ERROR_INVALID_MODEL_FORMAT);
    EXPECT_EQ(generate(single, next).status, KAVIO_OK);
    // A whole context's state does not go into a context of several sequences.
    const std::string whole = temp_path("whole.session");
    const kavio_KvCacheSaveInput save_whole{whole.c_str()};
    ASSERT_EQ(kavio_llm_save_kv_cache(single, &save_whole, nullptr), KAVIO_OK);
    const kavio_KvCacheLoadInput load_whole{whole.c_str()};
    EXPECT_EQ(kavio_llm_load_kv_cache(reader, &load_whole, nullptr), KAVIO_ERROR_INVALID_MODEL_FORMAT);
}

}  // namespace
}  // namespace llama_e2e
