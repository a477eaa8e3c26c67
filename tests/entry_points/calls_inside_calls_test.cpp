// Calls made while a call runs on the same handle, through the scripted
// backends: a destroy (from the call's own token callback or from another
// thread) leaves the backend alive until the call returns and the handle
// stale at once; a call on the same handle from the callback is refused with
// KAVIO_ERROR_BUSY before it reaches the backend, cancel is let through, and
// calls on other handles work; a nested call's failure never becomes the
// outer call's last error.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "entry_fixture.hpp"

namespace kavio_test {
namespace {

enum class Kind { llm, vlm };

// Runs action on each piece the callback receives (answers true).
struct EachPiece {
    std::function<void(int)> action;
    int pieces = 0;

    static bool call(const char*, void* self) {
        auto& state = *static_cast<EachPiece*>(self);
        state.action(state.pieces++);
        return true;
    }
};

struct Outcome {
    int status;
    std::string text;
    std::string error;
};

// One generation on handle (an LLM or VLM handle as kind says).
Outcome generate(Kind kind, void* handle, EachPiece* stream) {
    Outcome outcome{};
    if (kind == Kind::llm) {
        const kavio_LlmGenerateInput in{"Hi", nullptr, &EachPiece::call, stream, nullptr, 0};
        kavio_LlmGenerateOutput out{};
        outcome.status = kavio_llm_generate(static_cast<kavio_LLM*>(handle), &in, &out);
        outcome.text = out.text != nullptr ? out.text : "";
        kavio_free(out.text);
    } else {
        const kavio_VlmGenerateInput in{"Hi", nullptr, &EachPiece::call, stream};
        kavio_VlmGenerateOutput out{};
        outcome.status = kavio_vlm_generate(static_cast<kavio_VLM*>(handle), &in, &out);
        outcome.text = out.text != nullptr ? out.text : "";
        kavio_free(out.text);
    }
    outcome.error = last_error();
    return outcome;
}

int destroy(Kind kind, void* handle) {
    return kind == Kind::llm ? kavio_llm_destroy(static_cast<kavio_LLM*>(handle))
                             : kavio_vlm_destroy(static_cast<kavio_VLM*>(handle));
}

int reset(Kind kind, void* handle) {
    return kind == Kind::llm ? kavio_llm_reset(static_cast<kavio_LLM*>(handle))
                             : kavio_vlm_reset(static_cast<kavio_VLM*>(handle));
}

const char* frame(Kind kind, const char* operation) {
    static thread_local std::string name;
    name = std::string(kind == Kind::llm ? "llm." : "vlm.") + operation;
    return name.c_str();
}

struct DestroyCase {
    const char* name;
    Kind kind;
    bool from_another_thread;
};

void PrintTo(const DestroyCase& c, std::ostream* os) { *os << c.name; }

class DestroyDuringACall : public EntryPointTest, public ::testing::WithParamInterface<DestroyCase> {
protected:
    void* open() { return GetParam().kind == Kind::llm ? static_cast<void*>(open_llm()) : open_vlm(); }
};

TEST_P(DestroyDuringACall, KeepsTheBackendUntilTheCallReturns) {
    const Kind kind = GetParam().kind;
    script().generation.pieces = {"a", "b", "c"};
    void* handle = open();
    int destroyed = KAVIO_ERROR_UNKNOWN;
    std::vector<int> alive_at;  // backends destroyed, seen at each piece
    EachPiece stream{[&](int piece) {
        alive_at.push_back(backends_destroyed());
        if (piece != 0) return;
        if (GetParam().from_another_thread) {
            std::thread([&] { destroyed = destroy(kind, handle); }).join();
        } else {
            destroyed = destroy(kind, handle);
        }
        // Stale at once, for calls and for a second destroy.
        EXPECT_EQ(reset(kind, handle), KAVIO_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(last_error(), std::string(frame(kind, "reset")) +
                                    ": handle is stale, destroyed, or of the wrong model kind");
        EXPECT_EQ(destroy(kind, handle), KAVIO_ERROR_INVALID_ARGUMENT);
    }};
    const Outcome outcome = generate(kind, handle, &stream);

    EXPECT_EQ(destroyed, KAVIO_OK);
    // The scripted backend cannot cancel: it streamed on, alive, to its end.
    EXPECT_EQ(outcome.status, KAVIO_OK);
    EXPECT_EQ(outcome.text, "abc");
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(alive_at, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(backends_destroyed(), 1);
    EXPECT_EQ(reset(kind, handle), KAVIO_ERROR_INVALID_ARGUMENT);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DestroyDuringACall,
                         ::testing::Values(DestroyCase{"llm_own_callback", Kind::llm, false},
                                           DestroyCase{"llm_another_thread", Kind::llm, true},
                                           DestroyCase{"vlm_own_callback", Kind::vlm, false},
                                           DestroyCase{"vlm_another_thread", Kind::vlm, true}),
                         [](const auto& info) { return std::string(info.param.name); });

using CallsFromACallback = EntryPointTest;

TEST_F(CallsFromACallback, OnTheSameHandleAreRefusedOnOthersWork) {
    script().generation.pieces = {"a", "b"};
    kavio_LLM* handle = open_llm();
    kavio_LLM* other = open_llm();
    kavio_VLM* vlm = open_vlm();
    EachPiece stream{[&](int piece) {
        if (piece != 0) return;
        const std::size_t calls_before = recorded_calls().size();
        EXPECT_EQ(kavio_llm_reset(handle), KAVIO_ERROR_BUSY);
        EXPECT_EQ(last_error(),
                  "llm.reset: refused: a call on this handle is already running on this thread "
                  "(from its callback or hook, only cancel and destroy may be called on the same "
                  "handle)");
        kavio_LlmModelInfo info{};
        EXPECT_EQ(kavio_llm_get_model_info(handle, &info), KAVIO_ERROR_BUSY);
        EXPECT_EQ(recorded_calls().size(), calls_before) << "a refused call reached the backend";
        // Cancel passes (the scripted backend cannot cancel), other handles work.
        EXPECT_EQ(kavio_llm_cancel(handle), KAVIO_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(kavio_llm_reset(other), KAVIO_OK);
        EXPECT_EQ(kavio_vlm_reset(vlm), KAVIO_OK);
        EXPECT_EQ(last_error(), "");
    }};
    const Outcome outcome = generate(Kind::llm, handle, &stream);
    EXPECT_EQ(outcome.status, KAVIO_OK);
    EXPECT_EQ(outcome.text, "ab");
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(kavio_llm_reset(handle), KAVIO_OK);  // refused only while the call ran
}

TEST_F(CallsFromACallback, TheirFailuresNeverBecomeTheOuterCallsText) {
    script().generation.pieces = {"a"};
    kavio_LLM* handle = open_llm();
    kavio_LLM* other = open_llm();
    EachPiece stream{[&](int) {
        const kavio_TokenizeInput bad{"Hi", 0x40u};
        kavio_TokenizeOutput out{};
        EXPECT_EQ(kavio_llm_tokenize(other, &bad, &out), KAVIO_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(last_error().rfind("llm.tokenize: unknown flag bits", 0), 0u) << last_error();
    }};
    // A successful outer call leaves "".
    EXPECT_EQ(generate(Kind::llm, handle, &stream).error, "");
    // A failing one leaves its own text.
    stream.pieces = 0;
    script().generation.status = KAVIO_ERROR_GENERATION;
    const Outcome failed = generate(Kind::llm, handle, &stream);
    EXPECT_EQ(failed.status, KAVIO_ERROR_GENERATION);
    EXPECT_EQ(failed.error, status_text("llm.generate", KAVIO_ERROR_GENERATION));
}

}  // namespace
}  // namespace kavio_test
