// Pairing the media markers of a prompt with the request's image and audio
// files, without a model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generation/media_markers.hpp"
#include "kavio/kavio.h"
#include "support/log_capture.hpp"

namespace {

using kavio::llama_plugin::MediaKind;
using kavio::llama_plugin::resolve_media_markers;
using namespace kavio_test;

constexpr MediaKind I = MediaKind::Image;
constexpr MediaKind A = MediaKind::Audio;
// The marker passed to the resolver. A tag directly after it states the kind of file it stands
// for; the tags below have no effect elsewhere in a prompt.
const std::string M = "<__media__>";
const std::string IT = "<__kavio_image__>";
const std::string AT = "<__kavio_audio__>";

// One prompt with its file counts and the expected outcome. A resolved prompt keeps its markers
// but loses the tags that typed them, and kinds lists one entry per marker in prompt order.
struct Case {
    const char* name;
    std::string prompt;
    int32_t images;
    int32_t audio;
    int32_t status;
    std::string resolved;           // the prompt afterwards (on success)
    std::vector<MediaKind> kinds;   // on success
    // Empty means that no line starting with "llama_cpp VLM" may appear at any level, which is
    // also expected of the refusal where typed kinds disagree with the counts.
    std::string log;                // the error line, "" for none
};

TEST(MediaMarkers, ResolvesOrRefusesEachLayout) {
    // In the typed case with audio first, one image and one audio file are supplied. Both tags
    // vanish, and kinds becomes audio, image, following the prompt rather than the images-first
    // order of bare markers.
    const std::vector<Case> cases = {
        {"text only", "Hello", 0, 0, KAVIO_OK, "Hello", {}, ""},
        {"no markers, media go in front", "Hello", 1, 1, KAVIO_OK, M + M + "Hello", {I, A}, ""},
        {"bare markers take images first", "a" + M + "b" + M + "c", 1, 1, KAVIO_OK,
         "a" + M + "b" + M + "c", {I, A}, ""},
        {"typed markers in prompt order", M + AT + " x " + M + IT, 1, 1, KAVIO_OK, M + " x " + M,
         {A, I}, ""},
        {"typed images", M + IT + M + IT + "?", 2, 0, KAVIO_OK, M + M + "?", {I, I}, ""},
        {"adjacent tag text after a bare marker", M + "<__kavio_imag", 1, 0, KAVIO_OK,
         M + "<__kavio_imag", {I}, ""},
        {"mixed typed and bare", M + IT + M, 1, 1, KAVIO_ERROR_INVALID_ARGUMENT, "", {},
         "llama_cpp VLM: prompt mixes typed and untyped media markers"},
        {"typed kinds disagree with the counts", M + IT + M + IT, 1, 1, KAVIO_ERROR_INVALID_ARGUMENT,
         "", {}, ""},
        {"more markers than files", M + M + M, 1, 1, KAVIO_ERROR_INVALID_ARGUMENT, "", {},
         "llama_cpp VLM: prompt has 3 media markers but 2 files were supplied"},
        {"markers without files", "x" + M, 0, 0, KAVIO_ERROR_INVALID_ARGUMENT, "", {},
         "llama_cpp VLM: prompt has 1 media markers but 0 files were supplied"},
        {"a tag without a marker is plain text", IT + "Hello", 0, 0, KAVIO_OK, IT + "Hello", {}, ""},
        {"prepended markers leave a leading tag alone", IT + "Hello", 0, 1, KAVIO_OK, M + IT + "Hello",
         {A}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty log, so an error from an earlier case can't satisfy or
        // spoil the checks below.
        start_log_capture();
        // The resolver edits the prompt in place, so it gets a copy of the constant case.
        std::string prompt = c.prompt;
        std::vector<MediaKind> kinds = {A, A, A};  // must be replaced
        EXPECT_EQ(resolve_media_markers(prompt, M, c.images, c.audio, kinds), c.status);
        // After a refusal neither the prompt nor kinds is compared; only the status and the log
        // count.
        if (c.status == KAVIO_OK) {
            EXPECT_EQ(prompt, c.resolved);
            EXPECT_EQ(kinds, c.kinds);
        }
        if (c.log.empty()) {
            EXPECT_TRUE(lines_starting_with("llama_cpp VLM").empty()) << captured_text();
        } else {
            EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, c.log)) << captured_text();
        }
        stop_log_capture();
    }
}

}  // namespace
