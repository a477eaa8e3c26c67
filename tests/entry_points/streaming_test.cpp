// Streaming through the C interface: the host's callback receives whole UTF-8
// characters, pending bytes are flushed only after a successful generation
// the host did not stop, and the rate fields are derived from the counters.
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "entry_fixture.hpp"

namespace kavio_test {
namespace {

// Runs scripted generations through kavio_llm_generate and kavio_vlm_generate and checks them from
// both ends of the stream. A test first fills script().generation, then calls generate(), which
// opens a handle of the wanted kind, passes the host's callback and turns either output struct
// into one Generation. The host's side is read from Host::delivered, the backend's side from
// recorded_answers(). Each suite is the product of Kind and a case table, so a new row is tested
// for both model kinds.
enum class Kind { llm, vlm };

// What the host's callback received; it answers false from delivery number
// refuse_at (1-based) on, and true before.
struct Host {
    std::vector<std::string> delivered;
    std::size_t refuse_at = 0;  // 0: never refuse

    static bool on_token(const char* piece, void* user_data) {
        auto* host = static_cast<Host*>(user_data);
        host->delivered.emplace_back(piece);
        // The piece is already recorded when the answer is formed. With refuse_at 2, the first
        // delivery leaves size 1, which is below 2 and answers true; the second leaves size 2 and
        // answers false. A refused piece therefore still shows up in delivered.
        return host->refuse_at == 0 || host->delivered.size() < host->refuse_at;
    }
};

struct Generation {
    int status;
    std::string text;
    std::string finish_reason;
    double prompt_tokens_per_second;
    double decode_tokens_per_second;
    double mean_step_us;
};

// Works for both output structs because they share these field names. NULL strings become empty
// ones, which lets the failure checks compare against "".
template <typename Output>
Generation result_of(int status, Output& out) {
    Generation g{status,
                 out.text != nullptr ? out.text : "",
                 out.finish_reason != nullptr ? out.finish_reason : "",
                 out.prompt_tokens_per_second,
                 out.decode_tokens_per_second,
                 out.mean_step_us};
    // Must come after the copy above, since g.text is built from this buffer. Only the text is
    // released here; finish_reason is read but not freed.
    kavio_free(out.text);
    return g;
}

// Runs one generation on a fresh handle; host NULL means no callback.
Generation generate(EntryPointTest& test, Kind kind, Host* host) {
    kavio_TokenCallback callback = host != nullptr ? &Host::on_token : nullptr;
    if (kind == Kind::llm) {
        // host travels as the callback's user_data, the pointer that Host::on_token casts back.
        const kavio_LlmGenerateInput in{"Hi", nullptr, callback, host, nullptr, 0};
        kavio_LlmGenerateOutput out{};
        const int status = kavio_llm_generate(test.open_llm(), &in, &out);
        return result_of(status, out);
    }
    const kavio_VlmGenerateInput in{"Hi", nullptr, callback, host};
    kavio_VlmGenerateOutput out{};
    const int status = kavio_vlm_generate(test.open_vlm(), &in, &out);
    return result_of(status, out);
}

const char* kind_name(Kind kind) { return kind == Kind::llm ? "Llm" : "Vlm"; }

// GoogleTest finds PrintTo by argument-dependent lookup, so each overload has to stay in the
// namespace of its type; failures then show a name instead of raw bytes.
void PrintTo(Kind kind, std::ostream* os) { *os << kind_name(kind); }

// --- UTF-8 joining ----------------------------------------------------------------

struct JoinCase {
    const char* name;
    std::vector<std::string> pieces;  // as the backend emits them
    int status;
    std::vector<std::string> delivered;  // as the host receives them
    std::vector<bool> answers;           // what the backend was told per piece
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

// Has to stand above kJoinCases: objects in one source file are initialised in order of
// definition, and the table takes substrings of this one.
const std::string kEmoji = "\xF0\x9F\x98\x80";
// Two bytes of a three-byte character; one continuation byte, such as "\xAC", completes it.
const std::string kEuroHead = "\xE2\x82";

// In ThreeByteCharacterAcrossPieces the first piece yields "ab" at once and holds E2 82; the
// second supplies AC, so the host gets the whole character together with "!". Answers are counted
// per emitted piece, not per delivery: PendingBytesFlushedAfterSuccess has two deliveries but one
// answer, because the final flush belongs to no piece.
const JoinCase kJoinCases[] = {
    {"WholeCharacters", {"Hel", "lo"}, KAVIO_OK, {"Hel", "lo"}, {true, true}},
    {"TwoByteCharacterSplit", {"\xC3", "\xA9"}, KAVIO_OK, {"\xC3\xA9"}, {true, true}},
    {"FourByteCharacterOneByteAtATime",
     {kEmoji.substr(0, 1), kEmoji.substr(1, 1), kEmoji.substr(2, 1), kEmoji.substr(3, 1)},
     KAVIO_OK,
     {kEmoji},
     {true, true, true, true}},
    {"ThreeByteCharacterAcrossPieces",
     {"ab" + kEuroHead, "\xAC!"},
     KAVIO_OK,
     {"ab", kEuroHead + "\xAC!"},
     {true, true}},
    {"InvalidLeadByteGoesAtOnce", {"x\xFF"}, KAVIO_OK, {"x\xFF"}, {true}},
    {"SurplusContinuationGoesAtOnce", {"\xC3\xA9\x80"}, KAVIO_OK, {"\xC3\xA9\x80"}, {true}},
    {"PendingBytesFlushedAfterSuccess", {"ab" + kEuroHead}, KAVIO_OK, {"ab", kEuroHead}, {true}},
    {"PendingBytesDroppedAfterFailure", {"ab" + kEuroHead}, KAVIO_ERROR_GENERATION, {"ab"}, {true}},
    {"NothingCompleteAfterFailure", {"\xF0\x9F"}, KAVIO_ERROR_GENERATION, {}, {true}},
};

class Utf8Joining : public EntryPointTest,
                    public ::testing::WithParamInterface<std::tuple<Kind, JoinCase>> {};

TEST_P(Utf8Joining, HostReceivesWholeCharacters) {
    const JoinCase& c = std::get<1>(GetParam());
    script().generation.pieces = c.pieces;
    // The status decides the fate of held bytes: the same piece "ab" plus E2 82 gives two
    // deliveries with KAVIO_OK and one with KAVIO_ERROR_GENERATION.
    script().generation.status = c.status;
    Host host;

    const Generation g = generate(*this, std::get<0>(GetParam()), &host);

    EXPECT_EQ(g.status, c.status);
    EXPECT_EQ(host.delivered, c.delivered);
    EXPECT_EQ(recorded_answers(), c.answers);
}

INSTANTIATE_TEST_SUITE_P(
    BothKinds, Utf8Joining,
    ::testing::Combine(::testing::Values(Kind::llm, Kind::vlm), ::testing::ValuesIn(kJoinCases)),
    [](const auto& info) {
        // Test names must be unique and hold only letters, digits and underscores, so case names
        // have to be plain identifiers; a result is "Llm_WholeCharacters".
        return std::string(kind_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

// --- The host stops the stream ------------------------------------------------------

struct StopCase {
    const char* name;
    std::vector<std::string> pieces;
    std::size_t refuse_at;
    std::vector<std::string> delivered;
    std::vector<bool> answers;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

// In AfterAJoinedCharacter, "a" is delivery 1 and accepted, C3 is held and answered true, and A9
// completes delivery 2, which is refused. There is no fourth answer, as the backend stops before
// "b".
const StopCase kStopCases[] = {
    {"FirstDelivery", {"a", "b", "c"}, 1, {"a"}, {false}},
    {"AfterAJoinedCharacter", {"a", "\xC3", "\xA9", "b"}, 2, {"a", "\xC3\xA9"}, {true, true, false}},
    {"PendingBytesNotFlushed", {"a" + kEuroHead}, 1, {"a"}, {false}},
};

class HostStops : public EntryPointTest,
                  public ::testing::WithParamInterface<std::tuple<Kind, StopCase>> {};

TEST_P(HostStops, NothingFollowsAndTheBackendReportsTheFinish) {
    const StopCase& c = std::get<1>(GetParam());
    script().generation.pieces = c.pieces;
    Host host;
    host.refuse_at = c.refuse_at;

    const Generation g = generate(*this, std::get<0>(GetParam()), &host);

    // A stop by the host is a normal end, not an error: the status stays KAVIO_OK and only the
    // finish reason tells it apart.
    EXPECT_EQ(g.status, KAVIO_OK);
    EXPECT_EQ(g.finish_reason, "user");
    EXPECT_EQ(host.delivered, c.delivered);
    EXPECT_EQ(recorded_answers(), c.answers);
}

INSTANTIATE_TEST_SUITE_P(
    BothKinds, HostStops,
    ::testing::Combine(::testing::Values(Kind::llm, Kind::vlm), ::testing::ValuesIn(kStopCases)),
    [](const auto& info) {
        return std::string(kind_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

// --- Derived rates --------------------------------------------------------------------

struct RateCase {
    const char* name;
    std::int64_t prompt_time_us, decode_time_us, prompt_tokens, generated_tokens, decode_steps;
    double prompt_tokens_per_second, decode_tokens_per_second, mean_step_us;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

// AllCountersSet works out as 1000 tokens in 0.5 s = 2000 per second, 30 tokens in 1.5 s = 20 per
// second, and 1500000 us over 30 steps = 50000 us per step. A zero or negative divisor is expected
// to give 0.0 rather than infinity or a negative rate.
const RateCase kRateCases[] = {
    {"NoPromptTime", 0, 2000000, 12, 50, 0, 0.0, 25.0, 0.0},
    {"AllCountersSet", 500000, 1500000, 1000, 30, 30, 2000.0, 20.0, 50000.0},
    {"NegativeTimesAndSteps", -5, -1, 10, 10, -2, 0.0, 0.0, 0.0},
    {"StepsWithoutTokens", 0, 1000, 0, 0, 4, 0.0, 0.0, 250.0},
};

class DerivedRates : public EntryPointTest,
                     public ::testing::WithParamInterface<std::tuple<Kind, RateCase>> {};

TEST_P(DerivedRates, ComputedWithAndWithoutCallbackWhateverTheStatus) {
    const RateCase& c = std::get<1>(GetParam());
    // A reference into the shared script, so setting g.status inside the loop changes what the
    // next generate() call does.
    GenerationScript& g = script().generation;
    g.pieces = {"ok"};
    g.prompt_time_us = c.prompt_time_us;
    g.decode_time_us = c.decode_time_us;
    g.prompt_tokens = c.prompt_tokens;
    g.generated_tokens = c.generated_tokens;
    g.decode_steps = c.decode_steps;

    for (const int status : {KAVIO_OK, KAVIO_ERROR_GENERATION}) {
        for (const bool with_callback : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "status " << status << ", callback " << with_callback);
            g.status = status;
            Host host;
            const Generation out = generate(*this, std::get<0>(GetParam()), with_callback ? &host : nullptr);
            EXPECT_EQ(out.status, status);
            EXPECT_DOUBLE_EQ(out.prompt_tokens_per_second, c.prompt_tokens_per_second);
            EXPECT_DOUBLE_EQ(out.decode_tokens_per_second, c.decode_tokens_per_second);
            EXPECT_DOUBLE_EQ(out.mean_step_us, c.mean_step_us);
            // The rates are expected even on failure, but the text and the finish reason are not,
            // although the script still emits "ok".
            if (status != KAVIO_OK) {
                EXPECT_EQ(out.text, "");
                EXPECT_EQ(out.finish_reason, "");
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    BothKinds, DerivedRates,
    ::testing::Combine(::testing::Values(Kind::llm, Kind::vlm), ::testing::ValuesIn(kRateCases)),
    [](const auto& info) {
        return std::string(kind_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace kavio_test
