// Argument checks of the text entry points (tokenize, detokenize, embeddings
// from text): flags, NULLs, and the bounds on sizes and counts, each refused
// before a backend is reached with a log line that names the limit.
#include <cstring>
#include <string>
#include <vector>

#include "argument_checks.hpp"
#include "support/log_capture.hpp"

namespace kavio_test {
namespace {

// Sends one valid request per entry point, altered by one small edit per case, and checks whether
// it is refused or reaches the backend. Each request struct owns its input and output and offers
// prepare() to open a handle, call() to run the entry point, preset() to inspect the output and
// release() to free the result; ArgumentChecks runs them for each ArgumentCase. The edits work on
// the request in place, so the give_input and give_output flags stand for NULL arguments.
// TextBoundLines then checks the wording of the log lines for refused bounds and flags.
constexpr int kRefused = KAVIO_ERROR_INVALID_ARGUMENT;
constexpr int kForwarded = KAVIO_OK;

// 64 MiB: the most bytes of one text.
constexpr std::size_t kTextLimit = std::size_t{64} << 20;

// A text of exactly n bytes of 'a', shared by the cases that need one.
const char* text_of(std::size_t n) {
    // Built once and kept for the whole run, so returned pointers stay valid and the 64 MiB are
    // not allocated per case.
    static std::string longest(kTextLimit + 1, 'a');
    // Points into the tail so that exactly n bytes remain before the terminator: kTextLimit skips
    // one byte, kTextLimit + 1 skips none. A larger n would wrap the subtraction, so kTextLimit +
    // 1 is the most a caller may ask for.
    return longest.c_str() + (longest.size() - n);
}

// One request for both tokenize entry points, which take the same input and output structs;
// Embedding selects the handle to open and the function to call.
template <bool Embedding>
struct TokenizeRequest {
    kavio_TokenizeInput input{"hello world", KAVIO_TOKENIZE_ADD_SPECIAL | KAVIO_TOKENIZE_PARSE_SPECIAL};
    kavio_TokenizeOutput output{};
    kavio_LLM* llm = nullptr;
    kavio_Embedding* embedding = nullptr;
    bool give_input = true;
    bool give_output = true;

    // Fills the output with a non-zero pattern, so preset() can only hold if the call itself
    // cleared the struct.
    TokenizeRequest() { std::memset(&output, 0xAB, sizeof(output)); }
    TokenizeRequest(const TokenizeRequest&) = delete;
    TokenizeRequest& operator=(const TokenizeRequest&) = delete;

    void prepare(EntryPointTest& test) {
        // Only the handle that call() will use is opened; the other one stays NULL.
        if (Embedding) {
            embedding = test.open_embedding();
        } else {
            llm = test.open_llm();
        }
    }
    int call() {
        const kavio_TokenizeInput* in = give_input ? &input : nullptr;
        kavio_TokenizeOutput* out = give_output ? &output : nullptr;
        return Embedding ? kavio_embedding_tokenize(embedding, in, out) : kavio_llm_tokenize(llm, in, out);
    }
    // Without an output there is nothing to inspect, so the check passes.
    bool preset() const { return !give_output || all_zero(output); }
    void release() {
        // Relies on the call having replaced the 0xAB pattern; otherwise a garbage pointer would
        // be freed.
        if (give_output) kavio_free(output.token_ids);
    }
};

// A template because the edits take the request type as their parameter, and the two
// instantiations of TokenizeRequest are distinct types. HighFlag pairs an unknown bit with a known
// one, so a valid flag must not hide an invalid one.
template <typename R>
std::vector<ArgumentCase<R>> tokenize_cases() {
    return {
        {"Valid", [](R&) {}, kForwarded},
        {"NoFlags", [](R& r) { r.input.flags = 0; }, kForwarded},
        {"EmptyText", [](R& r) { r.input.text = ""; }, kForwarded},
        {"TextAtLimit", [](R& r) { r.input.text = text_of(kTextLimit); }, kForwarded},
        {"NullOutput", [](R& r) { r.give_output = false; }, kRefused},
        {"NullInput", [](R& r) { r.give_input = false; }, kRefused},
        {"NullText", [](R& r) { r.input.text = nullptr; }, kRefused},
        {"UnknownFlag", [](R& r) { r.input.flags = 0x4; }, kRefused},
        {"HighFlag", [](R& r) { r.input.flags = 0x80000000u | KAVIO_TOKENIZE_ADD_SPECIAL; }, kRefused},
        {"TextOverLimit", [](R& r) { r.input.text = text_of(kTextLimit + 1); }, kRefused},
    };
}

using LlmTokenizeArguments = ArgumentChecks<TokenizeRequest<false>>;
TEST_P(LlmTokenizeArguments, Checked) { check(); }
INSTANTIATE_TEST_SUITE_P(Cases, LlmTokenizeArguments,
                         ::testing::ValuesIn(tokenize_cases<TokenizeRequest<false>>()), CaseName());

using EmbeddingTokenizeArguments = ArgumentChecks<TokenizeRequest<true>>;
TEST_P(EmbeddingTokenizeArguments, Checked) { check(); }
INSTANTIATE_TEST_SUITE_P(Cases, EmbeddingTokenizeArguments,
                         ::testing::ValuesIn(tokenize_cases<TokenizeRequest<true>>()), CaseName());

struct DetokenizeRequest {
    int32_t ids[3] = {5, 6, 7};
    kavio_DetokenizeInput input{ids, 3, 0};
    kavio_DetokenizeOutput output{};
    kavio_LLM* handle = nullptr;
    bool give_input = true;
    bool give_output = true;

    DetokenizeRequest() { std::memset(&output, 0xAB, sizeof(output)); }
    // input.token_ids points at this object's own ids; a copy would go on pointing into the
    // request it was copied from.
    DetokenizeRequest(const DetokenizeRequest&) = delete;
    DetokenizeRequest& operator=(const DetokenizeRequest&) = delete;

    void prepare(EntryPointTest& test) { handle = test.open_llm(); }
    int call() {
        return kavio_llm_detokenize(handle, give_input ? &input : nullptr,
                                    give_output ? &output : nullptr);
    }
    bool preset() const { return !give_output || all_zero(output); }
    void release() {
        if (give_output) kavio_free(output.text);
    }
};

using DetokenizeArguments = ArgumentChecks<DetokenizeRequest>;
TEST_P(DetokenizeArguments, Checked) { check(); }

using D = DetokenizeRequest;
// A count of zero is valid here, with or without an array, whereas NULL ids are refused as soon as
// the count is positive.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetokenizeArguments,
    ::testing::Values(
        ArgumentCase<D>{"Valid", [](D&) {}, kForwarded},
        ArgumentCase<D>{"RenderSpecial", [](D& r) { r.input.flags = KAVIO_DETOKENIZE_RENDER_SPECIAL; }, kForwarded},
        ArgumentCase<D>{"NoIds", [](D& r) { r.input.token_count = 0; }, kForwarded},
        ArgumentCase<D>{"NoIdsNullArray", [](D& r) { r.input.token_ids = nullptr; r.input.token_count = 0; }, kForwarded},
        // The count is judged before any id is read: the array is never touched.
        ArgumentCase<D>{"CountAtLimit",
                        [](D& r) {
                            r.input.token_ids = reinterpret_cast<const int32_t*>(std::uintptr_t{0x8});
                            // 1 << 24 is 16777216, the highest accepted count; CountOverLimit adds
                            // one. Since this case is forwarded, the scripted backend must leave
                            // the ids unread too.
                            r.input.token_count = 1 << 24;
                        },
                        kForwarded},
        ArgumentCase<D>{"NullOutput", [](D& r) { r.give_output = false; }, kRefused},
        ArgumentCase<D>{"NullInput", [](D& r) { r.give_input = false; }, kRefused},
        ArgumentCase<D>{"NullIds", [](D& r) { r.input.token_ids = nullptr; }, kRefused},
        ArgumentCase<D>{"NegativeCount", [](D& r) { r.input.token_count = -1; }, kRefused},
        ArgumentCase<D>{"CountOverLimit", [](D& r) { r.input.token_count = (1 << 24) + 1; }, kRefused},
        ArgumentCase<D>{"UnknownFlag", [](D& r) { r.input.flags = 0x2; }, kRefused}),
    CaseName());

struct EncodeTextRequest {
    // The empty middle entry is part of the valid request, so an empty text has to be accepted.
    // Cases replace entries here and input.texts sees the change.
    const char* texts[3] = {"first", "", "third"};
    kavio_EmbeddingEncodeTextInput input{texts, 3};
    kavio_EmbeddingEncodeOutput output{};
    kavio_Embedding* handle = nullptr;
    bool give_input = true;
    bool give_output = true;

    EncodeTextRequest() { std::memset(&output, 0xAB, sizeof(output)); }
    EncodeTextRequest(const EncodeTextRequest&) = delete;
    EncodeTextRequest& operator=(const EncodeTextRequest&) = delete;

    void prepare(EntryPointTest& test) { handle = test.open_embedding(); }
    int call() {
        return kavio_embedding_encode_text(handle, give_input ? &input : nullptr,
                                           give_output ? &output : nullptr);
    }
    bool preset() const { return !give_output || all_zero(output); }
    void release() {
        if (give_output) kavio_free(output.embeddings);
    }
};

using EncodeTextArguments = ArgumentChecks<EncodeTextRequest>;
TEST_P(EncodeTextArguments, Checked) { check(); }

using T = EncodeTextRequest;
// Unlike detokenize, a count of zero is refused. The bad entries sit at index 1 or 2, so a check
// that looked only at the first text would fail these cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeTextArguments,
    ::testing::Values(
        ArgumentCase<T>{"Valid", [](T&) {}, kForwarded},
        ArgumentCase<T>{"TextAtLimit", [](T& r) { r.texts[2] = text_of(kTextLimit); }, kForwarded},
        ArgumentCase<T>{"NullOutput", [](T& r) { r.give_output = false; }, kRefused},
        ArgumentCase<T>{"NullInput", [](T& r) { r.give_input = false; }, kRefused},
        ArgumentCase<T>{"NullTexts", [](T& r) { r.input.texts = nullptr; }, kRefused},
        ArgumentCase<T>{"NoTexts", [](T& r) { r.input.text_count = 0; }, kRefused},
        ArgumentCase<T>{"NegativeCount", [](T& r) { r.input.text_count = -1; }, kRefused},
        // The count is judged before any entry is read.
        ArgumentCase<T>{"CountOverLimit",
                        [](T& r) {
                            r.input.texts = kUnreadable;
                            // One more than the highest accepted count of 65536.
                            r.input.text_count = 65537;
                        },
                        kRefused},
        ArgumentCase<T>{"SecondTextNull", [](T& r) { r.texts[1] = nullptr; }, kRefused},
        ArgumentCase<T>{"TextOverLimit", [](T& r) { r.texts[2] = text_of(kTextLimit + 1); }, kRefused}),
    CaseName());

// The refusals of a bound name the limit in an error line.
class TextBoundLines : public EntryPointTest {
protected:
    // Capture starts after the base set-up and stops before the base tear-down, so it lies wholly
    // inside the fixture's lifetime.
    void SetUp() override {
        EntryPointTest::SetUp();
        start_log_capture();
    }
    void TearDown() override {
        stop_log_capture();
        EntryPointTest::TearDown();
    }
};

TEST_F(TextBoundLines, NameTheLimit) {
    kavio_LLM* llm = open_llm();
    kavio_Embedding* embedding = open_embedding();
    // Taken after both handles are open, so that whatever opening them records does not count
    // against the refused calls below.
    const std::size_t calls_before = recorded_calls().size();
    kavio_TokenizeInput tokenize{text_of(kTextLimit + 1), 0};
    kavio_TokenizeOutput tokens{};
    EXPECT_EQ(kavio_llm_tokenize(llm, &tokenize, &tokens), kRefused);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR,
                            "llm.tokenize: text is longer than 67108864 bytes (the limit of one text)"))
        << captured_text();
    tokenize = {"x", 0x6};
    // 0x6 is 0x2 and 0x4 together; 0x2 lies within the known mask 0x3, so the line must name 0x4
    // alone.
    EXPECT_EQ(kavio_embedding_tokenize(embedding, &tokenize, &tokens), kRefused);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, "embedding.tokenize: unknown flag bits 0x4 (known: 0x3)"))
        << captured_text();

    const int32_t ids[1] = {1};
    // The count claims far more ids than the one present, which is harmless only because the call
    // is refused before reading them.
    kavio_DetokenizeInput detokenize{ids, (1 << 24) + 1, 0};
    kavio_DetokenizeOutput text{};
    EXPECT_EQ(kavio_llm_detokenize(llm, &detokenize, &text), kRefused);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR,
                            "llm.detokenize: token_count 16777217 is outside 0..16777216 (the limit "
                            "of one call)"))
        << captured_text();

    // The long text is the second entry and the message calls it text 1: indexes in the log count
    // from zero.
    const char* texts[2] = {"a", text_of(kTextLimit + 1)};
    kavio_EmbeddingEncodeTextInput encode{texts, 2};
    kavio_EmbeddingEncodeOutput vectors{};
    EXPECT_EQ(kavio_embedding_encode_text(embedding, &encode, &vectors), kRefused);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR,
                            "embedding.encode_text: text 1 is longer than 67108864 bytes (the limit "
                            "of one text)"))
        << captured_text();
    encode = {kUnreadable, 65537};
    EXPECT_EQ(kavio_embedding_encode_text(embedding, &encode, &vectors), kRefused);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR,
                            "embedding.encode_text: text_count 65537 is outside 1..65536 (the limit "
                            "of one call)"))
        << captured_text();
    // Covers all five refused calls above at once.
    EXPECT_EQ(recorded_calls().size(), calls_before) << "a backend was reached";
}

}  // namespace
}  // namespace kavio_test
