// Holding back possible stop strings while streaming, cutting at the first
// stop string, and dropping a trailing incomplete UTF-8 sequence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stop_stream.hpp"

namespace {

// Drives the stop-string state without a model. run() appends each piece to the state's text, cuts
// it at a stop string, sends what is safe to the callback and reports why it ended. record() is
// that callback: it stores pieces in a Received and can refuse one by index. The first test looks
// at what has been sent after each piece, the table compares returned text, finish and received
// pieces, and the last test checks UTF-8 trimming alone.
struct Received {
    std::vector<std::string> pieces;
    int answer_false_at = -1;  // index of the call that answers false
};

// The piece is stored before the answer is worked out, so a refused piece still counts as
// received. Indexes start at 0, so the default of -1 matches no call and nothing is refused.
bool record(const char* piece, void* user_data) {
    auto* r = static_cast<Received*>(user_data);
    r->pieces.emplace_back(piece);
    return static_cast<int>(r->pieces.size()) - 1 != r->answer_false_at;
}

// Feeds pieces the way the generation loop does and returns the final text.
std::string run(kavio::StopStreamState& s, const std::vector<std::string>& pieces, Received* r,
                std::string* finish) {
    kavio_TokenCallback cb = r != nullptr ? record : nullptr;
    for (const std::string& piece : pieces) {
        s.text += piece;
        // The cut comes before the emit; in the other order, bytes of a completed stop string
        // could reach the callback.
        const bool stopped = s.cut_at_stop();
        if (!s.emit_safe(cb, r, stopped)) {
            // After a refusal the returned text must equal what the callback was given, so text
            // still held back is dropped.
            s.cut_back_to_emitted();
            *finish = "user";
            return s.text;
        }
        if (stopped) {
            *finish = "stop_sequence";
            return s.text;
        }
    }
    // With no more pieces to come, a held prefix cannot grow into a stop string, so the last
    // argument is true and it is sent: "a#", "#" with stop "###" ends in "a", "##".
    if (!s.emit_safe(cb, r, true)) {
        s.cut_back_to_emitted();
        *finish = "user";
    } else {
        *finish = "eos";
    }
    return s.text;
}

TEST(StopStream, HoldsBackPossibleStopPrefixes) {
    kavio::StopStreamState s;
    s.stops = {"###", "User:"};
    Received r;
    std::vector<std::vector<std::string>> after_each;
    // " #" sends the space and holds "#"; the next "#" makes "##", still a prefix of "###"; " x"
    // rules the stop out, so "## x" leaves as one piece.
    for (const char* piece : {"Hello", " #", "#", " x"}) {
        s.text += piece;
        ASSERT_FALSE(s.cut_at_stop());
        ASSERT_TRUE(s.emit_safe(record, &r, false));
        after_each.push_back(r.pieces);
    }
    EXPECT_EQ(after_each[0], (std::vector<std::string>{"Hello"}));
    EXPECT_EQ(after_each[1], (std::vector<std::string>{"Hello", " "}));
    EXPECT_EQ(after_each[2], (std::vector<std::string>{"Hello", " "}));
    EXPECT_EQ(after_each[3], (std::vector<std::string>{"Hello", " ", "## x"}));
}

struct Case {
    const char* name;
    std::vector<std::string> stops;
    std::vector<std::string> pieces;
    bool with_callback;
    int answer_false_at;
    std::string text;
    std::string finish;
    std::vector<std::string> received;
};

class StopStreamCases : public ::testing::TestWithParam<Case> {};

TEST_P(StopStreamCases, StreamedAndReturnedTextAgree) {
    const Case& c = GetParam();
    kavio::StopStreamState s;
    s.stops = c.stops;
    Received r;
    r.answer_false_at = c.answer_false_at;
    std::string finish;
    EXPECT_EQ(run(s, c.pieces, c.with_callback ? &r : nullptr, &finish), c.text);
    EXPECT_EQ(finish, c.finish);
    EXPECT_EQ(r.pieces, c.received);
}

// In "Hello" the stop "ell" starts at 1 and "lo" at 3, so the cut leaves "H" although "lo" is
// listed first. In the last case " t" is sent and "#" held; the refusal then drops the "#".
INSTANTIATE_TEST_SUITE_P(
    Table, StopStreamCases,
    ::testing::Values(
        Case{"stop_split_across_pieces", {"END"}, {"abcEN", "D tail"}, true, -1, "abc",
             "stop_sequence", {"abc"}},
        Case{"earliest_of_overlapping_stops", {"lo", "ell"}, {"Hello"}, true, -1, "H",
             "stop_sequence", {"H"}},
        Case{"one_char_stop_never_held", {"x"}, {"ab", "cxd"}, true, -1, "abc", "stop_sequence",
             {"ab", "c"}},
        Case{"no_callback_still_cuts", {"END"}, {"abEND"}, false, -1, "ab", "stop_sequence", {}},
        Case{"held_text_sent_on_finish", {"###"}, {"a#", "#"}, true, -1, "a##", "eos",
             {"a", "##"}},
        Case{"callback_false_keeps_answered_piece", {"###"}, {"Hi", " the", "#"}, true, 1,
             "Hi the", "user", {"Hi", " the"}},
        Case{"callback_false_drops_held_text", {"###"}, {"Hi", " t#"}, true, 1, "Hi t", "user",
             {"Hi", " t"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(TrimIncompleteUtf8, OnlyAnIncompleteLastSequenceIsDropped) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"ab\xE2\x82", "ab"},           // two of three bytes
        {"\xC3", ""},                   // a lone lead byte
        {"caf\xC3\xA9", "caf\xC3\xA9"}, // complete two-byte character
        {"x\xF0\x9F\x98", "x"},         // three of four bytes
        {"\x80\x80", "\x80\x80"},       // stray continuation bytes count as one-byte characters
        {"a\xFF", "a\xFF"},             // invalid lead byte announces one byte
    };
    // The trim edits its argument in place, so each case works on a copy.
    for (const auto& [in, out] : cases) {
        std::string text = in;
        kavio::trim_incomplete_utf8(text);
        EXPECT_EQ(text, out);
    }
}

}  // namespace
