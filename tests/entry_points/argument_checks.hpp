// One harness for the argument checks of every entry point. A request type
// describes one entry point: valid records to start from, how to call it, and
// what its output must read after a refusal. A case changes the valid request
// and names the status the entry point must give.
//
// A refused call (-1001) must not reach any backend, must leave the thread's
// earlier last error in place, and must have preset its output. A forwarded
// call reaches the backend once and clears the last error.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "entry_fixture.hpp"

namespace kavio_test {

// A string array that must never be read: the first entry lies in the
// unmapped page at address 0, so reading it faults.
inline const char* const* const kUnreadable =
    reinterpret_cast<const char* const*>(std::uintptr_t{0x8});

template <typename Request>
struct ArgumentCase {
    const char* name;
    void (*change)(Request&);
    int expected;
};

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
            EXPECT_EQ(last_error(), planted);
            EXPECT_TRUE(request.preset()) << "output not preset";
        } else {
            EXPECT_EQ(recorded_calls().size(), calls_before + 1);
            EXPECT_EQ(last_error(), "");
        }
        request.release();
    }
};

}  // namespace kavio_test
