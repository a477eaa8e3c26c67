// Handles on the sequences of one context (kavio_llm_create_sequence,
// kavio_vlm_create_sequence): each generates, caches, saves and loads its
// own sequence as a handle of its own context would; the count is bounded by
// n_seq_max; the context stays while any handle on it does. Handles that
// generate at once are decoded in shared steps, and each writes what it
// writes alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media_files.hpp"
#include "oracle_chain.hpp"
#include "vlm_session.hpp"

namespace llama_e2e {
namespace {

namespace fx = kavio::fixtures;

class SequenceHandles : public VlmSession {
protected:
    void TearDown() override {
        for (kavio_LLM* handle : sequences_) kavio_llm_destroy(handle);
        for (kavio_VLM* handle : vlm_sequences_) kavio_vlm_destroy(handle);
        VlmSession::TearDown();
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
    // Stops tracking a handle opened with open_on that the test destroyed.
    void forget(kavio_LLM* handle) {
        sequences_.erase(std::remove(sequences_.begin(), sequences_.end(), handle), sequences_.end());
    }
    // The same for VLM handles on the oracle with the vision projector.
    kavio_VLM* vlm_context_of(int32_t sequences, int32_t n_ctx = 0) {
        kavio_VlmCreateInput input = vlm_input(fixture("oracle.gguf"), fixture("mmproj_vision.gguf"), n_ctx);
        input.n_seq_max = sequences;
        kavio_VLM* handle = nullptr;
        EXPECT_EQ(create_vlm(input, &handle), KAVIO_OK) << captured_text();
        return handle;
    }
    kavio_VLM* open_on(kavio_VLM* base) {
        kavio_VLM* handle = nullptr;
        EXPECT_EQ(kavio_vlm_create_sequence(base, &handle), KAVIO_OK) << captured_text();
        if (handle != nullptr) vlm_sequences_.push_back(handle);
        return handle;
    }
    void close(kavio_VLM* handle) {
        ASSERT_EQ(kavio_vlm_destroy(handle), KAVIO_OK);
        vlm_sequences_.erase(std::remove(vlm_sequences_.begin(), vlm_sequences_.end(), handle),
                             vlm_sequences_.end());
    }

private:
    std::vector<kavio_LLM*> sequences_;
    std::vector<kavio_VLM*> vlm_sequences_;
};

// The rules LLM and VLM sequences share, run over both kinds: a handle is
// held as void*, and these calls reach the kind's entry points.
enum class Kind { llm, vlm };

class SequenceRules : public SequenceHandles, public ::testing::WithParamInterface<Kind> {
protected:
    bool llm() const { return GetParam() == Kind::llm; }
    // A context of n sequences, made without the session's bookkeeping (the
    // test destroys it); its first handle.
    void* made_alone(int32_t sequences) {
        void* handle = nullptr;
        int32_t status = KAVIO_OK;
        if (llm()) {
            kavio_LlmCreateInput input = create_input(fixture("oracle.gguf"));
            input.n_seq_max = sequences;
            status = kavio_llm_create(&input, reinterpret_cast<kavio_LLM**>(&handle));
        } else {
            kavio_VlmCreateInput input = vlm_input(fixture("oracle.gguf"), fixture("mmproj_vision.gguf"));
            input.n_seq_max = sequences;
            status = kavio_vlm_create(&input, reinterpret_cast<kavio_VLM**>(&handle));
        }
        EXPECT_EQ(status, KAVIO_OK) << captured_text();
        return handle;
    }
    void* context_of(int32_t sequences) {
        return llm() ? static_cast<void*>(SequenceHandles::context_of("oracle.gguf", sequences))
                     : static_cast<void*>(vlm_context_of(sequences));
    }
    int32_t create_sequence(void* base, void** out) {
        return llm() ? kavio_llm_create_sequence(static_cast<kavio_LLM*>(base), reinterpret_cast<kavio_LLM**>(out))
                     : kavio_vlm_create_sequence(static_cast<kavio_VLM*>(base), reinterpret_cast<kavio_VLM**>(out));
    }
    void* open_on(void* base) {
        return llm() ? static_cast<void*>(SequenceHandles::open_on(static_cast<kavio_LLM*>(base)))
                     : static_cast<void*>(SequenceHandles::open_on(static_cast<kavio_VLM*>(base)));
    }
    void close(void* handle) {
        if (llm()) return SequenceHandles::close(static_cast<kavio_LLM*>(handle));
        SequenceHandles::close(static_cast<kavio_VLM*>(handle));
    }
    int32_t destroy(void* handle) {
        return llm() ? kavio_llm_destroy(static_cast<kavio_LLM*>(handle))
                     : kavio_vlm_destroy(static_cast<kavio_VLM*>(handle));
    }
    // The greedy text after "Hello".
    std::string hello(void* handle) {
        if (llm()) {
            Request request;
            request.prompt = "Hello";
            return generate(static_cast<kavio_LLM*>(handle), request).text;
        }
        VlmRequest request;
        request.prompt = "Hello";
        return vlm_generate(static_cast<kavio_VLM*>(handle), request).text;
    }
};

std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
    return info.param == Kind::llm ? "Llm" : "Vlm";
}

Request numbered(int32_t token, int32_t max_tokens = 24) {
    Request request;
    request.tokens = {1, 266, token, 275};
    request.max_tokens = max_tokens;
    return request;
}

// A prompt of 200 tokens: 25 chunks of 8.
Request long_prompt(int32_t max_tokens) {
    Request request;
    request.tokens = {1};
    for (int i = 1; i < 200; ++i) request.tokens.push_back(260 + (i * 7) % 26);
    request.max_tokens = max_tokens;
    return request;
}

// A random.gguf context of n sequences of 256 cells each and micro-batches
// of 8 tokens, in which a prompt goes in chunks of one micro-batch when there
// are several sequences; one sequence gets batches of 8 to chunk alike.
kavio_LlmCreateInput chunked_input(int32_t sequences) {
    kavio_LlmCreateInput input = create_input(fixture("random.gguf"), 256 * sequences);
    input.n_seq_max = sequences;
    if (sequences == 1) input.n_batch = 8;
    input.n_ubatch = 8;
    return input;
}

// The most sequences one step decoded together, from the debug lines.
int most_sequences_in_a_step() {
    int most = 0;
    for (const LogLine& line : lines_starting_with("llama_cpp: one step decoded ")) {
        most = std::max(most, std::stoi(line.message.substr(line.message.rfind(" of ") + 4)));
    }
    return most;
}

// Runs body(i) for i in 0..n on n threads that start together.
template <typename Body>
void on_threads_together(size_t n, Body&& body) {
    std::mutex mutex;
    std::condition_variable all_ready;
    size_t ready = 0;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (++ready == n) all_ready.notify_all();
                all_ready.wait(lock, [&] { return ready == n; });
            }
            body(i);
        });
    }
    for (std::thread& thread : threads) thread.join();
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

TEST_P(SequenceRules, TheCountIsBoundedByNSeqMax) {
    void* base = context_of(2);
    ASSERT_NE(base, nullptr);
    void* second = open_on(base);
    ASSERT_NE(second, nullptr);
    void* third = reinterpret_cast<void*>(1);
    EXPECT_EQ(create_sequence(base, &third), KAVIO_ERROR_BUSY);
    EXPECT_EQ(third, nullptr);
    EXPECT_NE(std::string(kavio_last_error_message()).find("n_seq_max 2"), std::string::npos)
        << kavio_last_error_message();
    // A destroyed sequence gives its place back.
    close(second);
    EXPECT_NE(open_on(base), nullptr);

    // More than llama.cpp's 256 are refused at create, the line naming the
    // limit (an LLM's: ModelLoading).
    if (llm()) return;
    clear_log();
    kavio_VlmCreateInput input = vlm_input(fixture("oracle.gguf"), fixture("mmproj_vision.gguf"));
    input.n_seq_max = 257;
    kavio_VLM* too_many = nullptr;
    EXPECT_EQ(kavio_vlm_create(&input, &too_many), KAVIO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(too_many, nullptr);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, "llama_cpp VLM: n_seq_max 257 is above llama.cpp's limit of 256 "
                                             "sequences per context"))
        << captured_text();
}

TEST_P(SequenceRules, TheContextOutlivesTheHandleThatMadeIt) {
    void* base = made_alone(2);
    ASSERT_NE(base, nullptr);
    void* sequence = open_on(base);
    ASSERT_NE(sequence, nullptr);
    ASSERT_EQ(hello(sequence), fx::kContinuationAfterHello);
    ASSERT_EQ(destroy(base), KAVIO_OK);
    // The sequence works on; an LLM sequence's cache is still there.
    clear_log();
    EXPECT_EQ(hello(sequence), fx::kContinuationAfterHello);
    if (llm()) {
        EXPECT_FALSE(reuse_lines().empty()) << captured_text();
    }
    // The freed place opens again from the sequence.
    EXPECT_NE(open_on(sequence), nullptr);
}

TEST_P(SequenceRules, EightThreadsOnEightSequencesWriteWhatEachWritesAlone) {
    // LLM on random.gguf, whose text hangs on every earlier token and
    // position; VLM on the oracle, each prompt ending on another token of
    // its chain and half of them with an image.
    constexpr size_t kSequences = 8;
    const std::string image = media("eight.png");
    write_png(image, 24, 24);
    void* alone = llm() ? static_cast<void*>(load("random.gguf")) : static_cast<void*>(load_vlm("mmproj_vision.gguf"));
    void* base = llm() ? static_cast<void*>(SequenceHandles::context_of("random.gguf", kSequences, 64 * kSequences))
                       : static_cast<void*>(vlm_context_of(kSequences, 256 * kSequences));
    ASSERT_TRUE(alone != nullptr && base != nullptr);
    std::vector<void*> handles = {base};
    while (handles.size() < kSequences) handles.push_back(open_on(base));
    const int32_t tokens[kSequences] = {271, 284, 278, 272, 275, 280, 285, 266};
    const char* words[] = {"Hello", "the", "is", "world"};
    const auto run = [&](void* handle, size_t i) -> Generation {
        if (llm()) return generate(static_cast<kavio_LLM*>(handle), numbered(tokens[i]));
        VlmRequest request;
        request.prompt = std::string(i < 4 ? "<__media__>" : "") + words[i % 4];
        if (i < 4) request.images = {image};
        const VlmGeneration made = vlm_generate(static_cast<kavio_VLM*>(handle), request);
        Generation result;
        result.status = made.status;
        result.text = made.text;
        return result;
    };
    std::vector<std::string> expected;
    for (size_t i = 0; i < kSequences; ++i) {
        const Generation made = run(alone, i);
        ASSERT_EQ(made.status, KAVIO_OK) << captured_text();
        expected.push_back(made.text);
        if (llm()) {
            ASSERT_EQ(kavio_llm_reset(static_cast<kavio_LLM*>(alone)), KAVIO_OK);
        }
    }

    clear_log();
    std::vector<Generation> runs(kSequences);
    on_threads_together(kSequences, [&](size_t i) { runs[i] = run(handles[i], i); });
    for (size_t i = 0; i < kSequences; ++i) {
        ASSERT_EQ(runs[i].status, KAVIO_OK) << i << "\n" << captured_text();
        EXPECT_EQ(runs[i].text, expected[i]) << i;
    }
    // The steps carried several sequences' tokens.
    EXPECT_GE(most_sequences_in_a_step(), 2) << captured_text();
}

TEST_P(SequenceRules, AStreamGoesOnBetweenTheChunksOfAnotherSequencesPrompt) {
    // Micro-batches of 8 tokens: a prompt of 200 goes in 25 chunks.
    void* base = nullptr;
    if (llm()) {
        kavio_LLM* made = nullptr;
        ASSERT_EQ(create(chunked_input(2), &made), KAVIO_OK) << captured_text();
        base = made;
    } else {
        kavio_VlmCreateInput input = vlm_input(fixture("oracle.gguf"), fixture("mmproj_vision.gguf"), 512);
        input.n_seq_max = 2;
        input.n_ubatch = 8;
        kavio_VLM* made = nullptr;
        ASSERT_EQ(create_vlm(input, &made), KAVIO_OK) << captured_text();
        base = made;
    }
    void* streaming = open_on(base);
    ASSERT_NE(streaming, nullptr);

    std::mutex mutex;
    std::condition_variable streaming_started;
    bool started = false;
    std::atomic<bool> prefilling{false};
    std::atomic<int> during_prefill{0};
    const std::function<void(size_t)> count_piece = [&](size_t piece) {
        if (prefilling) ++during_prefill;
        if (piece == 1) {
            std::lock_guard<std::mutex> lock(mutex);
            started = true;
            streaming_started.notify_all();
        }
    };
    const std::function<void(size_t)> prompt_done = [&](size_t) { prefilling = false; };
    // A grammar that never completes keeps the stream going past the prompt.
    kavio_SamplerConfig endless{};
    endless.grammar = "root ::= [a-z ] root";
    // generate(handle, stream or the long prompt): status and tokens generated.
    const auto run = [&](void* handle, bool stream) -> std::pair<int32_t, int64_t> {
        if (llm()) {
            Request request = stream ? numbered(271, 64) : long_prompt(2);
            if (stream) request.sampler = &endless;
            request.stream = true;
            request.on_piece = stream ? count_piece : prompt_done;
            const Generation made = generate(static_cast<kavio_LLM*>(handle), request);
            return {made.status, made.output.generated_tokens};
        }
        VlmRequest request;
        request.prompt = "Hello";
        if (!stream) {
            request.prompt.clear();
            for (int i = 0; i < 199; ++i) request.prompt += " the";
        }
        request.max_tokens = stream ? 64 : 2;
        if (stream) request.sampler = &endless;
        request.stream = true;
        request.on_piece = stream ? count_piece : prompt_done;
        const VlmGeneration made = vlm_generate(static_cast<kavio_VLM*>(handle), request);
        return {made.status, made.output.generated_tokens};
    };
    std::pair<int32_t, int64_t> streamed;
    std::thread streamer([&] { streamed = run(streaming, true); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        streaming_started.wait(lock, [&] { return started; });
    }
    prefilling = true;
    const std::pair<int32_t, int64_t> prefilled = run(base, false);
    prefilling = false;
    streamer.join();
    ASSERT_EQ(prefilled.first, KAVIO_OK) << captured_text();
    ASSERT_EQ(streamed.first, KAVIO_OK) << captured_text();
    ASSERT_EQ(streamed.second, 64);
    // The stream's tokens came between the 25 chunks (about one a chunk);
    // the whole prompt in one step lets through three at most, while the
    // prompt is read and tokenized.
    EXPECT_GE(during_prefill, 10);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SequenceRules, ::testing::Values(Kind::llm, Kind::vlm), kind_name);

TEST_F(SequenceHandles, VlmSequencesGenerateAsHandlesOfTheirOwnOnThreads) {
    const std::string image = media("sequence.png");
    write_png(image, 24, 24);
    kavio_VLM* alone = load_vlm("mmproj_vision.gguf");
    kavio_VLM* base = vlm_context_of(3);
    ASSERT_NE(alone, nullptr);
    ASSERT_NE(base, nullptr);
    kavio_VLM* second = open_on(base);
    kavio_VLM* third = open_on(second);
    ASSERT_NE(third, nullptr);
    const std::vector<kavio_VLM*> handles = {base, second, third};
    // Prompts that end on different tokens of the oracle's chain, so that
    // a sequence sampling from another's logits writes another text.
    std::vector<VlmRequest> requests(3);
    requests[0].prompt = "<__media__>Hello";
    requests[0].images = {image};
    requests[1].prompt = "the";
    requests[2].prompt = "<__media__>is";
    requests[2].images = {image};
    std::vector<std::string> expected;
    for (const VlmRequest& request : requests) {
        const VlmGeneration run = vlm_generate(alone, request);
        ASSERT_EQ(run.status, KAVIO_OK) << captured_text();
        expected.push_back(run.text);
    }
    ASSERT_NE(expected[0], expected[1]);
    ASSERT_NE(expected[1], expected[2]);

    // Three host threads, a few turns each, at once on the one context: each
    // turn empties its own sequence alone.
    constexpr int kTurns = 3;
    std::vector<std::vector<VlmGeneration>> runs(handles.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < handles.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int turn = 0; turn < kTurns; ++turn) runs[i].push_back(vlm_generate(handles[i], requests[i]));
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t i = 0; i < handles.size(); ++i) {
        for (const VlmGeneration& run : runs[i]) {
            ASSERT_EQ(run.status, KAVIO_OK) << i << "\n" << captured_text();
            EXPECT_EQ(run.text, expected[i]) << i;
        }
    }

    // Statistics and reset are the sequence's own: a reset empties its
    // cells and leaves the others'.
    kavio_VlmRuntimeStats filled{};
    kavio_VlmRuntimeStats other_before{};
    ASSERT_EQ(kavio_vlm_get_runtime_stats(second, &filled), KAVIO_OK);
    ASSERT_EQ(kavio_vlm_get_runtime_stats(third, &other_before), KAVIO_OK);
    ASSERT_EQ(kavio_vlm_reset(second), KAVIO_OK);
    kavio_VlmRuntimeStats emptied{};
    kavio_VlmRuntimeStats other_after{};
    ASSERT_EQ(kavio_vlm_get_runtime_stats(second, &emptied), KAVIO_OK);
    ASSERT_EQ(kavio_vlm_get_runtime_stats(third, &other_after), KAVIO_OK);
    EXPECT_LT(emptied.context_bytes * 10, filled.context_bytes);
    EXPECT_EQ(other_after.context_bytes, other_before.context_bytes);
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

// A sequence stopped while the others stream, by a cancel or by destroying
// its handle, from another stream's callback (during its prompt).
struct Interruption {
    const char* name;
    bool destroy;
};

class InterruptedSequence : public SequenceHandles, public ::testing::WithParamInterface<Interruption> {};

TEST_P(InterruptedSequence, LeavesTheOthersTextsAsTheyAreAlone) {
    constexpr size_t kStreams = 3;
    kavio_LlmCreateInput single = chunked_input(1);
    kavio_LLM* alone = nullptr;
    ASSERT_EQ(create(single, &alone), KAVIO_OK) << captured_text();
    kavio_LlmCreateInput several = chunked_input(kStreams + 1);
    kavio_LLM* base = nullptr;
    ASSERT_EQ(create(several, &base), KAVIO_OK) << captured_text();
    std::vector<kavio_LLM*> streams = {base};
    while (streams.size() < kStreams) streams.push_back(open_on(base));
    kavio_LLM* victim = open_on(base);
    ASSERT_NE(victim, nullptr);
    const int32_t tokens[kStreams] = {271, 284, 278};
    std::vector<std::string> expected;
    for (const int32_t token : tokens) {
        expected.push_back(generate(alone, numbered(token)).text);
        ASSERT_EQ(kavio_llm_reset(alone), KAVIO_OK);
    }
    const Generation long_alone = generate(alone, long_prompt(24));
    ASSERT_EQ(long_alone.status, KAVIO_OK);

    std::vector<Generation> runs(kStreams + 1);
    std::atomic<int32_t> stop_status{KAVIO_ERROR_UNKNOWN};
    on_threads_together(kStreams + 1, [&](size_t i) {
        if (i == kStreams) {
            runs[i] = generate(victim, long_prompt(24));
            return;
        }
        Request request = numbered(tokens[i]);
        request.stream = true;
        if (i == 0) {
            request.on_piece = [&](size_t piece) {
                if (piece != 2) return;
                stop_status = GetParam().destroy ? kavio_llm_destroy(victim) : kavio_llm_cancel(victim);
            };
        }
        runs[i] = generate(streams[i], request);
    });
    ASSERT_EQ(stop_status, KAVIO_OK);
    for (size_t i = 0; i < kStreams; ++i) {
        ASSERT_EQ(runs[i].status, KAVIO_OK) << i << "\n" << captured_text();
        EXPECT_EQ(runs[i].text, expected[i]) << i;
    }
    ASSERT_EQ(runs[kStreams].status, KAVIO_OK) << captured_text();
    EXPECT_EQ(runs[kStreams].finish, "user");

    // Nothing of the others' is lost: a cancelled sequence goes on from the
    // chunks it kept; a destroyed one's place opens again with its cells empty.
    clear_log();
    if (GetParam().destroy) {
        forget(victim);
        victim = open_on(base);
        ASSERT_NE(victim, nullptr);
    }
    EXPECT_EQ(generate(victim, long_prompt(24)).text, long_alone.text);
    EXPECT_EQ(reuse_lines().empty(), GetParam().destroy) << captured_text();
}

INSTANTIATE_TEST_SUITE_P(Ways, InterruptedSequence,
                         ::testing::Values(Interruption{"Cancel", false}, Interruption{"Destroy", true}),
                         [](const ::testing::TestParamInfo<Interruption>& info) { return info.param.name; });

}  // namespace
}  // namespace llama_e2e
