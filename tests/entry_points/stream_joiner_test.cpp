// The joiner on its own, for what the C interface cannot reach: the relay
// without a joiner, NULL pieces, a missing callback, and answers after the
// host has said stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream_joiner.hpp"

namespace {

// Drives kavio::StreamJoiner directly, either through consume() or through the relay that
// trampoline() returns, whose user_data is the joiner itself. Host plays the application: its
// callback records each delivered piece and answers with a settable flag, so a test can compare
// what went in, what came out and what the backend is told. The joiner gets the Host as a raw
// pointer, so the Host is declared first and outlives it.
struct Host {
    std::vector<std::string> delivered;
    bool answer = true;

    static bool on_token(const char* piece, void* user_data) {
        auto* host = static_cast<Host*>(user_data);
        host->delivered.emplace_back(piece);
        return host->answer;
    }
};

TEST(StreamJoiner, RelayWithoutJoinerStopsTheBackend) {
    EXPECT_FALSE(kavio::StreamJoiner::trampoline()("a", nullptr));
}

TEST(StreamJoiner, RelayForwardsToTheJoiner) {
    Host host;
    kavio::StreamJoiner joiner(&Host::on_token, &host);
    EXPECT_TRUE(kavio::StreamJoiner::trampoline()("a", &joiner));
    EXPECT_EQ(host.delivered, std::vector<std::string>{"a"});
}

TEST(StreamJoiner, NullPieceStopsTheBackendAndDeliversNothing) {
    Host host;
    kavio::StreamJoiner joiner(&Host::on_token, &host);
    EXPECT_FALSE(joiner.consume(nullptr));
    EXPECT_TRUE(host.delivered.empty());
}

TEST(StreamJoiner, WithoutCallbackKeepsGoingAndFinishDeliversNothing) {
    kavio::StreamJoiner joiner(nullptr, nullptr);
    EXPECT_TRUE(joiner.consume("a"));
    EXPECT_TRUE(joiner.consume("\xC3"));
    joiner.finish();
}

TEST(StreamJoiner, AfterStopIncompletePiecesAreAnsweredFalseAndFinishIsSilent) {
    Host host;
    host.answer = false;
    kavio::StreamJoiner joiner(&Host::on_token, &host);
    EXPECT_FALSE(joiner.consume("a"));
    // This lone lead byte completes no character, so the host is not asked; the expected false is
    // its earlier answer to "a" carried over.
    EXPECT_FALSE(joiner.consume("\xC3"));
    joiner.finish();
    EXPECT_EQ(host.delivered, std::vector<std::string>{"a"});
}

TEST(StreamJoiner, IncompletePieceBeforeAnyAnswerKeepsGoing) {
    Host host;
    kavio::StreamJoiner joiner(&Host::on_token, &host);
    EXPECT_TRUE(joiner.consume("\xE2"));
    EXPECT_TRUE(host.delivered.empty());
}

}  // namespace
