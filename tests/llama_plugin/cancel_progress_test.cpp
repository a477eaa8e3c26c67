// Cancelling running calls from another thread and the progress hook, on the
// fixture models: a cancelled prompt keeps exactly the micro-batches it
// evaluated (and the next call reuses them), a cancel between calls is
// forgotten, progress counts rise to their total for loads, prompts and
// embedding batches, and a hook that answers false cancels.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "embedding_session.hpp"
#include "plugin_session.hpp"

namespace llama_e2e {
namespace {

struct Report {
    int32_t kind;
    const void* handle;
    int64_t done;
    int64_t total;
};

// Records every report; at the first report of act_kind it runs action (the
// reporting call waits inside the hook meanwhile), whose result is the
// hook's answer.
struct Recorder {
    // Guards reports and acted, since reports may be read or added from different threads.
    std::mutex mutex;
    std::vector<Report> reports;
    int32_t act_kind = 0;
    std::function<bool()> action;
    bool acted = false;

    static bool hook(void* user_data, int32_t kind, const void* handle, int64_t done, int64_t total) {
        auto& self = *static_cast<Recorder*>(user_data);
        {
            std::lock_guard<std::mutex> lock(self.mutex);
            self.reports.push_back({kind, handle, done, total});
            // The report is stored before this test, so the one that triggers the action is
            // recorded as well. Reports of other kinds, and those after the action has run, answer
            // true and let the call go on.
            if (kind != self.act_kind || self.acted || !self.action) return true;
            // Set under the lock and before the action starts, so a second report cannot start it
            // again. The action itself runs with the mutex released, which lets it, or a thread it
            // waits for, cause further reports without a deadlock.
            self.acted = true;
        }
        return self.action();
    }

    std::vector<Report> of_kind(int32_t kind) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Report> out;
        for (const Report& r : reports) {
            if (r.kind == kind) out.push_back(r);
        }
        return out;
    }
};

// Every test installs its recorder and removes it again.
class CancelAndProgress : public EmbeddingSession {
protected:
    void SetUp() override {
        EmbeddingSession::SetUp();
        // The hook gets a plain pointer to the fixture's recorder, so it has to be removed before
        // the fixture is destroyed.
        kavio_set_progress(&Recorder::hook, &recorder);
    }
    void TearDown() override {
        // Removed before the base class tears down, so nothing done there reports into the
        // recorder.
        kavio_set_progress(nullptr, nullptr);
        EmbeddingSession::TearDown();
    }

    // random.gguf with micro-batches (and batches) of 8 tokens.
    kavio_LLM* load_small_batches() {
        kavio_LlmCreateInput input = create_input(fixture("random.gguf"), 256);
        input.n_batch = 8;
        input.n_ubatch = 8;
        kavio_LLM* handle = nullptr;
        EXPECT_EQ(create(input, &handle), KAVIO_OK) << captured_text();
        return handle;
    }

    Recorder recorder;
};

// 200 tokens of the fixture's vocabulary, BOS first: 25 micro-batches.
std::vector<int32_t> long_prompt() {
    // The ids stay within 260 to 285. As 7 and 26 share no factor, the sequence runs through all
    // 26 before repeating: 267, 274, 281, 262 and so on.
    std::vector<int32_t> tokens{1};
    for (int i = 1; i < 200; ++i) tokens.push_back(260 + (i * 7) % 26);
    return tokens;
}

// Counts rise and the last one is the total.
::testing::AssertionResult rises_to_total(const std::vector<Report>& reports) {
    if (reports.empty()) return ::testing::AssertionFailure() << "no reports";
    for (size_t i = 0; i < reports.size(); ++i) {
        const Report& r = reports[i];
        // Equal neighbours are allowed, so a count may repeat but not fall. The total must stay
        // that of the first report throughout.
        if (r.done < 0 || r.done > r.total || r.total != reports.front().total ||
            (i > 0 && r.done < reports[i - 1].done)) {
            return ::testing::AssertionFailure() << "report " << i << ": " << r.done << " of " << r.total;
        }
    }
    // Rising counts alone would also pass for work that stopped early; this demands that the last
    // report reaches the total.
    if (reports.back().done != reports.back().total) {
        return ::testing::AssertionFailure() << "ends at " << reports.back().done << " of " << reports.back().total;
    }
    return ::testing::AssertionSuccess();
}

struct PromptStop {
    const char* name;
    bool from_thread;  // another thread cancels (the hook answers true), or the hook answers false
};

class PromptStops : public CancelAndProgress, public ::testing::WithParamInterface<PromptStop> {};

TEST_P(PromptStops, KeepTheEvaluatedMicroBatchesForTheNextCall) {
    kavio_LLM* handle = load_small_batches();
    // A second handle with the same settings that is never stopped; its answer is the reference
    // for the resumed one.
    kavio_LLM* fresh = load_small_batches();
    ASSERT_TRUE(handle != nullptr && fresh != nullptr);
    int32_t cancel_status = KAVIO_ERROR_UNKNOWN;
    recorder.act_kind = KAVIO_PROGRESS_PROMPT;
    recorder.action = [&] {
        if (!GetParam().from_thread) return false;
        // The generating call is waiting in the hook, so the cancel reaches it while it is surely
        // running. Joining before the hook answers makes the order certain and keeps the captured
        // cancel_status valid for the thread's whole life.
        std::thread canceller([&] { cancel_status = kavio_llm_cancel(handle); });
        canceller.join();
        return true;
    };

    Request request;
    request.tokens = long_prompt();
    request.max_tokens = 6;
    const Generation stopped = generate(handle, request);
    // A stopped generation still returns KAVIO_OK; the finish reason "user" is what tells it from
    // a completed one.
    ASSERT_EQ(stopped.status, KAVIO_OK) << captured_text();
    EXPECT_EQ(stopped.finish, "user");
    EXPECT_EQ(stopped.text, "");
    EXPECT_EQ(stopped.output.generated_tokens, 0);
    if (GetParam().from_thread) {
        EXPECT_EQ(cancel_status, KAVIO_OK);
    }
    // The first report comes after the first micro-batch; the call stopped
    // in (or, after a refusal, before) the next one.
    const std::vector<Report> prompt = recorder.of_kind(KAVIO_PROGRESS_PROMPT);
    // A single report shows that no second micro-batch was completed. A larger count would mean
    // the stop came late.
    ASSERT_EQ(prompt.size(), 1u);
    EXPECT_EQ(prompt[0].done, 8);
    EXPECT_EQ(prompt[0].total, 200);
    EXPECT_EQ(prompt[0].handle, static_cast<const void*>(handle));
    EXPECT_TRUE(has_message("llama_cpp: generation cancelled during the prompt (8 of 200 tokens cached)"))
        << captured_text();
    // A cancel is no failure: llama.cpp's lines about the stopped decode are
    // detail.
    for (const LogLine& line : captured_lines()) EXPECT_NE(line.level, KAVIO_LOG_ERROR) << line.message;

    // The cache holds exactly those 8 tokens, and they are right: the next
    // call reuses them and answers as a handle that never stopped.
    kavio_set_progress(nullptr, nullptr);
    // Drops the log of the stopped call, so reuse_lines below sees the lines of the resumed call
    // alone.
    clear_log();
    const Generation resumed = generate(handle, request);
    ASSERT_EQ(resumed.status, KAVIO_OK);
    // Of the 200 tokens, the 8 of the first micro-batch are kept, which leaves 200 - 8 = 192 to
    // evaluate.
    EXPECT_EQ(reuse_lines(), std::vector<std::string>{"llama_cpp: prefix cache reused 8 tokens, evaluating 192"});
    const Generation reference = generate(fresh, request);
    ASSERT_EQ(reference.status, KAVIO_OK);
    // Equal text shows that the 8 kept tokens are usable as they are; a wrong count or damaged
    // cache entries could change the answer.
    EXPECT_EQ(resumed.text, reference.text);
    EXPECT_EQ(resumed.finish, reference.finish);
}

INSTANTIATE_TEST_SUITE_P(Stops, PromptStops,
                         ::testing::Values(PromptStop{"cancel_from_another_thread", true},
                                           PromptStop{"hook_answers_false", false}),
                         [](const ::testing::TestParamInfo<PromptStop>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(CancelAndProgress, ACancelBetweenCallsIsForgotten) {
    kavio_LLM* handle = load_small_batches();
    kavio_LLM* fresh = load_small_batches();
    ASSERT_TRUE(handle != nullptr && fresh != nullptr);
    Request request;
    request.tokens = long_prompt();
    request.max_tokens = 6;
    const Generation reference = generate(fresh, request);
    ASSERT_EQ(reference.status, KAVIO_OK);
    // Rules out a reference that itself ended with "user", which would make the comparisons below
    // meaningless.
    ASSERT_NE(reference.finish, "user");

    // No call is running on this handle yet, so there is nothing to stop. The call still returns
    // KAVIO_OK and must leave no mark on the next generation.
    EXPECT_EQ(kavio_llm_cancel(handle), KAVIO_OK);
    const Generation first = generate(handle, request);
    ASSERT_EQ(first.status, KAVIO_OK);
    EXPECT_EQ(first.finish, reference.finish);
    EXPECT_EQ(first.text, reference.text);
    // Also after a call has run, and twice in a row.
    EXPECT_EQ(kavio_llm_cancel(handle), KAVIO_OK);
    EXPECT_EQ(kavio_llm_cancel(handle), KAVIO_OK);
    // Makes the prompt 201 tokens, so the second call extends the first one's prompt instead of
    // repeating it. The fresh handle gets the same two prompts in the same order.
    request.tokens.push_back(270);
    const Generation second = generate(handle, request);
    ASSERT_EQ(second.status, KAVIO_OK);
    EXPECT_NE(second.finish, "user");
    EXPECT_EQ(second.text, generate(fresh, request).text);
}

struct CancelOnPiece {
    kavio_LLM* handle;
    std::vector<std::string> pieces;
};

// Answers true for every piece, so a stop can come from the cancel alone and not from the
// callback's answer. The cancel is made inside the callback, while generate is still running.
bool cancel_on_second_piece(const char* piece, void* user_data) {
    auto& state = *static_cast<CancelOnPiece*>(user_data);
    state.pieces.push_back(piece);
    if (state.pieces.size() == 2) {
        EXPECT_EQ(kavio_llm_cancel(state.handle), KAVIO_OK);
    }
    return true;
}

TEST_F(CancelAndProgress, ACancelDuringTokensEndsAsARefusingCallback) {
    kavio_LLM* handle = load("random.gguf");
    ASSERT_NE(handle, nullptr);
    const std::vector<int32_t> tokens = {1, 266, 271, 272, 275, 278};
    kavio_GenerationConfig config{};
    config.max_tokens = 12;
    // Passed by address as user_data, so it has to live until generate returns.
    CancelOnPiece state{handle, {}};
    kavio_LlmGenerateInput input{};
    input.tokens = tokens.data();
    input.token_count = static_cast<int32_t>(tokens.size());
    input.config = &config;
    input.on_token = &cancel_on_second_piece;
    input.user_data = &state;
    kavio_LlmGenerateOutput output{};
    ASSERT_EQ(kavio_llm_generate(handle, &input, &output), KAVIO_OK);
    ASSERT_NE(output.text, nullptr);
    // Copied before kavio_free releases the buffer, since the comparison with the pieces comes
    // later.
    const std::string text = output.text;
    kavio_free(output.text);
    EXPECT_STREQ(output.finish_reason, "user");
    // The piece during which the cancel arrived still counts: two pieces were delivered, two
    // tokens are reported and the text holds both. The limit of 12 was not what ended the call.
    EXPECT_EQ(output.generated_tokens, 2);
    ASSERT_EQ(state.pieces.size(), 2u);
    EXPECT_EQ(text, state.pieces[0] + state.pieces[1]);
}

TEST_F(CancelAndProgress, CountsRiseToTheTotalForLoadPromptAndEmbedding) {
    kavio_LLM* llm = load_small_batches();
    ASSERT_NE(llm, nullptr);
    // The recorder has no action in this test, so the hook answers true each time and merely
    // collects.
    const std::vector<Report> load = recorder.of_kind(KAVIO_PROGRESS_MODEL_LOAD);
    EXPECT_TRUE(rises_to_total(load));
    EXPECT_EQ(load.back().total, 1000);
    // The handle is handed out when the create returns, so load reports carry null in its place.
    for (const Report& r : load) EXPECT_EQ(r.handle, nullptr);

    Request request;
    request.tokens = long_prompt();
    request.max_tokens = 2;
    ASSERT_EQ(generate(llm, request).status, KAVIO_OK);
    const std::vector<Report> prompt = recorder.of_kind(KAVIO_PROGRESS_PROMPT);
    EXPECT_TRUE(rises_to_total(prompt));
    // The prompt total counts tokens, and the two generated tokens are not part of it.
    EXPECT_EQ(prompt.back().total, 200);
    for (const Report& r : prompt) EXPECT_EQ(r.handle, static_cast<const void*>(llm));

    // 70 rows of 64 tokens run as five passes of up to 16 rows.
    kavio_Embedding* embedding = open("bert_mean.gguf");
    ASSERT_NE(embedding, nullptr);
    const std::vector<Row> rows(70, Row(64, fx::kWpFirstPieceId + 3));
    ASSERT_EQ(encode(embedding, rows).status, KAVIO_OK);
    const std::vector<Report> batches = recorder.of_kind(KAVIO_PROGRESS_EMBEDDING);
    EXPECT_TRUE(rises_to_total(batches));
    // The total counts rows, not passes or tokens. With 16 rows a pass, four passes cover 64 and
    // the fifth takes the remaining 6.
    EXPECT_EQ(batches.back().total, 70);
    for (const Report& r : batches) EXPECT_EQ(r.handle, static_cast<const void*>(embedding));
}

TEST_F(CancelAndProgress, AHookThatRefusesALoadCancelsTheCreate) {
    recorder.act_kind = KAVIO_PROGRESS_MODEL_LOAD;
    recorder.action = [] { return false; };
    // Starts as a non-null dummy, so the null check below proves that the failed create cleared
    // it.
    kavio_LLM* llm = reinterpret_cast<kavio_LLM*>(1);
    const std::string path = fixture("random.gguf");
    EXPECT_EQ(create(create_input(path), &llm), KAVIO_ERROR_CANCELLED);
    EXPECT_EQ(llm, nullptr);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR,
                            "llama_cpp: loading GGUF model " + path + " cancelled by the progress hook"))
        << captured_text();

    // Arms the recorder again: the refused load above used up its one action, and without this the
    // embedding load would be allowed through.
    recorder.acted = false;
    kavio_Embedding* embedding = reinterpret_cast<kavio_Embedding*>(1);
    const std::string bert = fixture("bert_mean.gguf");
    EXPECT_EQ(create_embedding(embedding_input("bert_mean.gguf"), &embedding), KAVIO_ERROR_CANCELLED);
    EXPECT_EQ(embedding, nullptr);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR,
                            "llama_cpp embedding: loading " + bert + " cancelled by the progress hook"))
        << captured_text();
}

TEST_F(CancelAndProgress, AnEncodeCancelledBetweenPassesFailsAndTheNextRuns) {
    kavio_Embedding* handle = open("bert_mean.gguf");
    ASSERT_NE(handle, nullptr);
    int32_t cancel_status = KAVIO_ERROR_UNKNOWN;
    recorder.act_kind = KAVIO_PROGRESS_EMBEDDING;
    // Runs at the first embedding report, after the first pass. The cancel is complete before the
    // hook returns, so the encode meets it before starting another pass.
    recorder.action = [&] {
        std::thread canceller([&] { cancel_status = kavio_embedding_cancel(handle); });
        canceller.join();
        return true;
    };
    const std::vector<Row> rows(70, Row(64, fx::kWpFirstPieceId + 3));
    const Encoding stopped = encode(handle, rows);
    // Unlike a stopped generation, which returns KAVIO_OK with its partial text, a cancelled
    // encode is an error and hands out no vectors, even for the 16 rows already done.
    EXPECT_EQ(stopped.status, KAVIO_ERROR_CANCELLED);
    EXPECT_TRUE(stopped.output_cleared);
    EXPECT_EQ(cancel_status, KAVIO_OK);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, "llama_cpp embedding: encode cancelled after 16 rows"))
        << captured_text();

    // The recorder has already acted, so its hook now lets every report pass. All 70 vectors must
    // come back, which shows that the earlier cancel does not linger on the handle.
    const Encoding next = encode(handle, rows);
    EXPECT_EQ(next.status, KAVIO_OK);
    EXPECT_EQ(next.vectors.size(), 70u);
}

}  // namespace
}  // namespace llama_e2e
