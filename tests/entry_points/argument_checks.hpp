// One harness for the argument checks of every entry point. A request type
// describes one entry point: valid records to start from, how to call it, and
// what its output must read after a refusal. A case changes the valid request
// and names the status the entry point must give.
//
// A refused call (-1001) must not reach any backend, must replace the
// thread's earlier last error with a text of its own, and must have preset
// its output. A forwarded call reaches the backend once and leaves its own
// outcome as the last error.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "entry_fixture.hpp"

namespace kavio_test {

// A string array that must never be read: the first entry lies in the
// unmapped page at address 0, so reading it faults.
inline const char* const* const kUnreadable =
    reinterpret_cast<const char* const*>(std::uintptr_t{0x8});

constexpr int kRefused = KAVIO_ERROR_INVALID_ARGUMENT;
constexpr int kForwarded = KAVIO_OK;

template <typename Request>
struct ArgumentCase {
    const char* name;
    void (*change)(Request&);
    int expected;
};

template <typename Request>
using ArgumentCases = std::vector<ArgumentCase<Request>>;

// The groups of cases one after the other, for ::testing::ValuesIn.
template <typename Request>
ArgumentCases<Request> join(std::initializer_list<ArgumentCases<Request>> groups) {
    ArgumentCases<Request> all;
    for (const ArgumentCases<Request>& group : groups) all.insert(all.end(), group.begin(), group.end());
    return all;
}

template <typename Request>
void PrintTo(const ArgumentCase<Request>& c, std::ostream* os) {
    *os << c.name;
}

struct CaseName {
    template <typename Info>
    std::string operator()(const Info& info) const {
        return info.param.name;
    }
};

template <typename Request>
class ArgumentChecks : public EntryPointTest,
                       public ::testing::WithParamInterface<ArgumentCase<Request>> {
protected:
    void check() {
        const ArgumentCase<Request>& c = this->GetParam();
        Request request;
        request.prepare(*this);
        c.change(request);
        const std::string planted = plant_last_error();
        const std::size_t calls_before = recorded_calls().size();
        const int created_before = backends_created();

        const int status = request.call();

        EXPECT_EQ(status, c.expected) << last_error();
        if (c.expected == KAVIO_ERROR_INVALID_ARGUMENT) {
            EXPECT_EQ(recorded_calls().size(), calls_before) << "a backend was reached";
            EXPECT_EQ(backends_created(), created_before);
            EXPECT_NE(last_error(), planted);
            EXPECT_NE(last_error().find(": "), std::string::npos) << last_error();
            EXPECT_TRUE(request.preset()) << "output not preset";
        } else {
            EXPECT_EQ(recorded_calls().size(), calls_before + 1);
            // "" after a success; a backend's failure carries its own text.
            if (status == KAVIO_OK) {
                EXPECT_EQ(last_error(), "");
            } else {
                EXPECT_NE(last_error(), planted);
            }
        }
        request.release();
    }
};

// A create entry point: a valid input record of the scripted plugin, the
// handle out pointer preset to a sentinel, each passed or not.
template <typename Input, typename Handle, Input (*make_input)(const char*),
          int32_t (*create)(const Input*, Handle**), int32_t (*destroy)(Handle*)>
struct CreateRequest {
    static inline Handle* const kSentinel = reinterpret_cast<Handle*>(std::uintptr_t{0x5});

    Input input = make_input(kScriptedPlugin);
    Handle* handle = kSentinel;
    bool give_input = true;
    bool give_out = true;

    void prepare(EntryPointTest&) {}
    int call() { return create(give_input ? &input : nullptr, give_out ? &handle : nullptr); }
    bool preset() const { return !give_out || handle == nullptr; }
    void release() {
        if (handle != nullptr && handle != kSentinel) destroy(handle);
    }
};

// What every create checks: its out pointer, its input and the plugin id.
template <typename Request>
ArgumentCases<Request> create_cases() {
    return {
        {"NullHandleOut", [](Request& r) { r.give_out = false; }, kRefused},
        {"NullInput", [](Request& r) { r.give_input = false; }, kRefused},
        {"NullPluginId", [](Request& r) { r.input.plugin_id = nullptr; }, kRefused},
        {"EmptyPluginId", [](Request& r) { r.input.plugin_id = ""; }, kRefused},
    };
}

// The context settings the text and the multimodal create share.
template <typename Request>
ArgumentCases<Request> context_cases() {
    return {
        {"NegativeContext", [](Request& r) { r.input.n_ctx = -1; }, kRefused},
        {"NegativeThreads", [](Request& r) { r.input.n_threads = -1; }, kRefused},
        {"NegativeBatchThreads", [](Request& r) { r.input.n_threads_batch = -1; }, kRefused},
        {"NegativeBatch", [](Request& r) { r.input.n_batch = -1; }, kRefused},
        {"NegativeMicroBatch", [](Request& r) { r.input.n_ubatch = -1; }, kRefused},
        {"NegativeSequences", [](Request& r) { r.input.n_seq_max = -1; }, kRefused},
        {"GpuLayersMinusTwo", [](Request& r) { r.input.n_gpu_layers = -2; }, kRefused},
        {"GpuLayersMinusOne", [](Request& r) { r.input.n_gpu_layers = -1; }, kForwarded},
    };
}

// What every call with an input and an output record checks of the two.
template <typename Request>
ArgumentCases<Request> record_cases() {
    return {
        {"NullOutput", [](Request& r) { r.give_output = false; }, kRefused},
        {"NullInput", [](Request& r) { r.give_input = false; }, kRefused},
    };
}

// The generation settings the text and the multimodal generate share (the
// request's config field, reached from its input).
template <typename Request>
ArgumentCases<Request> generation_config_cases() {
    return {
        {"NullConfig", [](Request& r) { r.input.config = nullptr; }, kForwarded},
        {"NegativeMaxTokens", [](Request& r) { r.config.max_tokens = -1; }, kRefused},
        {"NegativeStopCount", [](Request& r) { r.config.stop_count = -1; }, kRefused},
        {"NegativePast", [](Request& r) { r.config.n_past = -1; }, kRefused},
        {"NegativeImageCount", [](Request& r) { r.config.image_count = -1; }, kRefused},
        {"NegativeAudioCount", [](Request& r) { r.config.audio_count = -1; }, kRefused},
        {"NegativeKeep", [](Request& r) { r.config.n_keep = -1; }, kRefused},
    };
}

// The message list the text and the multimodal chat templates share.
template <typename Request>
ArgumentCases<Request> message_list_cases() {
    return {
        {"NegativeMessageCount", [](Request& r) { r.input.message_count = -1; }, kRefused},
        {"NullMessages", [](Request& r) { r.input.messages = nullptr; }, kRefused},
    };
}

}  // namespace kavio_test
