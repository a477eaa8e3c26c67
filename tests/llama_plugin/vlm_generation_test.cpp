// Generation from text plus images and audio on the oracle language model:
// the oracle's next token depends only on the current one, so the text after
// a prompt ending in "Hello" is known exactly whatever media came before.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "media_files.hpp"
#include "oracle_chain.hpp"
#include "vlm_fixtures.hpp"
#include "vlm_session.hpp"

namespace llama_e2e {
namespace {

namespace fx = kavio::fixtures;
namespace vlm = kavio::fixtures::vlm;

// Defined in this order because the two typed markers are built from M, and variables in one
// source file are initialized from top to bottom.
const std::string M = "<__media__>";
const std::string IMG = M + "<__kavio_image__>";
const std::string AUD = M + "<__kavio_audio__>";

class VlmGenerate : public VlmSession {
protected:
    void SetUp() override {
        // GoogleTest calls only the most derived SetUp, so the base one has to be run by hand, and
        // first, since the lines below use the session's helpers.
        VlmSession::SetUp();
        bmp = media("image.bmp");
        png = media("image.png");
        jpeg = media("image.jpg");
        wav = media("clip.wav");
        // The pictures differ in format and size on purpose; the tests still expect the same
        // number of prompt tokens for each of them.
        write_bmp(bmp, 20, 12);
        write_png(png, 33, 17);
        write_jpeg(jpeg);
        write_wav(wav, 1.0);
        long_wav = media("clip2.wav");
        write_wav(long_wav, 2.0);
    }

    // Tokens the prompt takes without any media.
    int64_t text_tokens(kavio_VLM* handle, const std::string& prompt) {
        VlmRequest request;
        request.prompt = prompt;
        // One generated token is enough, since only the prompt count is read.
        request.max_tokens = 1;
        const VlmGeneration run = vlm_generate(handle, request);
        // An EXPECT rather than an ASSERT, because ASSERT returns without a value and does not
        // compile in a function that returns one.
        EXPECT_EQ(run.status, KAVIO_OK);
        return run.output.prompt_tokens;
    }

    // The files are written anew for each test: a one-second clip in wav, one of two seconds in
    // long_wav, and a picture in each of three formats.
    std::string bmp, png, jpeg, wav, long_wav;
};

TEST_F(VlmGenerate, TextOnlyPromptFollowsTheOracle) {
    kavio_VLM* handle = load_vlm("mmproj_vision.gguf");
    ASSERT_NE(handle, nullptr);
    VlmRequest request;
    request.prompt = "Hello";
    // Without a config the defaults apply, and the run still has to reach the oracle's end token.
    request.no_config = true;
    const VlmGeneration run = vlm_generate(handle, request);
    ASSERT_EQ(run.status, KAVIO_OK) << captured_text();
    EXPECT_EQ(run.text, fx::kContinuationAfterHello);
    EXPECT_EQ(run.finish, "eos");
    EXPECT_EQ(run.output.generated_tokens, static_cast<int64_t>(fx::kChainLength - 2));
    EXPECT_GT(run.output.prompt_tokens, 0);
    EXPECT_GE(run.output.time_to_first_token_us, 0);
    EXPECT_EQ(run.output.prompt_time_us, run.output.time_to_first_token_us);
}

TEST_F(VlmGenerate, ImagesInEveryMarkerLayoutAreCountedInThePrompt) {
    kavio_VLM* handle = load_vlm("mmproj_vision.gguf");
    ASSERT_NE(handle, nullptr);
    // The text's own token count is measured on the same handle, so the sums below do not depend
    // on how the tokenizer splits "Hello" or on tokens it adds at the start.
    const int64_t plain = text_tokens(handle, "Hello");
    // An image without a marker has to count like one with a marker in front. In the last row the
    // marker cuts the text in two, and the pieces may tokenize differently from the whole, so
    // there the exact sum is not checked.
    const struct {
        const char* name;
        std::string prompt;
        std::vector<std::string> images;
        bool media_in_front;  // the text is then tokenized exactly as without media
    } cases[] = {
        {"no marker", "Hello", {bmp}, true},
        {"bare marker", M + "Hello", {png}, true},
        {"typed marker", IMG + "Hello", {jpeg}, true},
        {"three images", IMG + IMG + IMG + "Hello", {bmp, png, jpeg}, true},
        {"marker inside the text", "Look: " + M + " at this. Hello", {png}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VlmRequest request;
        request.prompt = c.prompt;
        request.images = c.images;
        const VlmGeneration run = vlm_generate(handle, request);
        ASSERT_EQ(run.status, KAVIO_OK) << captured_text();
        EXPECT_EQ(run.text, fx::kContinuationAfterHello);
        EXPECT_EQ(run.finish, "eos");
        if (c.media_in_front) {
            // Three images must cost exactly the text plus 3 * kImageTokens, which also shows that
            // no marker text is left over to be tokenized.
            EXPECT_EQ(run.output.prompt_tokens,
                      plain + static_cast<int64_t>(c.images.size()) * vlm::kImageTokens);
        }
    }
}

TEST_F(VlmGenerate, AudioAndMixedMediaFollowTheOracle) {
    for (const char* projector : {"mmproj_audio.gguf", "mmproj_both.gguf"}) {
        SCOPED_TRACE(projector);
        kavio_VLM* handle = load_vlm(projector);
        ASSERT_NE(handle, nullptr);
        VlmRequest request;
        request.prompt = "Listen: " + M + " Hello";
        request.audio = {wav};
        const VlmGeneration run = vlm_generate(handle, request);
        ASSERT_EQ(run.status, KAVIO_OK) << captured_text();
        EXPECT_EQ(run.text, fx::kContinuationAfterHello);
        // The comparison text has two spaces because that is what remains when the marker is taken
        // out. It is only a lower bound, since the text on either side of the marker is tokenized
        // separately and may need more tokens.
        EXPECT_GE(run.output.prompt_tokens - text_tokens(handle, "Listen:  Hello"), vlm::audio_tokens(16000));
        // A clip twice as long adds exactly its extra embeddings.
        request.audio = {long_wav};
        const VlmGeneration longer = vlm_generate(handle, request);
        ASSERT_EQ(longer.status, KAVIO_OK);
        // The text is the same in both runs and cancels out, so this can be exact where the check
        // above cannot: 32000 samples against 16000.
        EXPECT_EQ(longer.output.prompt_tokens - run.output.prompt_tokens,
                  vlm::audio_tokens(32000) - vlm::audio_tokens(16000));
    }

    // A rendered conversation: typed markers take the files in prompt order.
    kavio_VLM* both = load_vlm("mmproj_both.gguf");
    ASSERT_NE(both, nullptr);
    const auto [status, prompt] = render(both, {{"user", {{"audio"}, {"text", "and"}, {"image"}}}});
    ASSERT_EQ(status, KAVIO_OK);
    VlmRequest request;
    // The rendered prompt ends with the opened assistant turn; " Hello" is added so that the
    // oracle's next tokens are known.
    request.prompt = prompt + " Hello";
    request.images = {png};
    // The two lists carry no order between them: the prompt names the audio first, and the typed
    // markers decide which file goes where.
    request.audio = {wav};
    const VlmGeneration run = vlm_generate(both, request);
    ASSERT_EQ(run.status, KAVIO_OK) << captured_text();
    EXPECT_EQ(run.text, fx::kContinuationAfterHello);
    // The same files the other way round are refused by the decoder checks.
    request.images = {wav};
    request.audio = {png};
    // Both files are now of the wrong kind, but one status can be returned, and it is the one for
    // the audio.
    EXPECT_EQ(vlm_generate(both, request).status, KAVIO_ERROR_UNSUPPORTED_AUDIO_FORMAT);
}

TEST_F(VlmGenerate, NPastIsRefusedBeforeAnyFileIsOpened) {
    kavio_VLM* handle = load_vlm("mmproj_vision.gguf");
    ASSERT_NE(handle, nullptr);
    VlmRequest request;
    request.prompt = M + "Hello";
    // The file does not exist, so the status tells how far the call got: a refusal for n_past
    // means the image was not looked at yet.
    request.images = {media("never_written.png")};
    request.n_past = 5;
    clear_log();
    EXPECT_EQ(vlm_generate(handle, request).status, KAVIO_ERROR_PARAMETER_NOT_SUPPORTED);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR,
                            "llama_cpp VLM: n_past>0 is not supported for media position state"));
    request.n_past = 0;
    // With n_past back at 0 the same request gets as far as the file and fails there, which proves
    // that the first refusal came earlier.
    EXPECT_EQ(vlm_generate(handle, request).status, KAVIO_ERROR_IMAGE_LOAD);
}

// One generation that has to fail, with the projector to load and the files to hand over.
struct MediaFailure {
    const char* name;
    const char* projector;
    std::string prompt;
    std::vector<std::string> images;
    std::vector<std::string> audio;
    int32_t status;
};

TEST_F(VlmGenerate, MediaFailuresCarryTheirCodes) {
    const std::string text_file = media("not_an_image.png");
    write_file(text_file, "plain text posing as an image\n");
    const std::string directory = media("a_directory");
    ::mkdir(directory.c_str(), 0700);
    // This file comes from the llama.cpp source tree and has to be there: a missing one would give
    // KAVIO_ERROR_IMAGE_LOAD, as the first row shows, and not the format error.
    const std::string video = std::string(KAVIO_LLAMA_CPP_SOURCE) + "/tools/mtmd/test-3.mp4";
    const std::string missing = media("missing.wav");
    const std::string one_sample = media("one_sample.wav");
    // At 16000 samples a second, 1/16000 of a second is a single sample, the shortest clip that is
    // not empty.
    write_wav(one_sample, 1.0 / 16000);
    const std::string no_sample = media("no_sample.wav");
    write_wav(no_sample, 0.0);
    // A file that cannot be read gives a load error, and one that can be read but not decoded
    // gives a format error. In the last two rows the number of markers equals the number of files,
    // two and two, so it is the mix of markers or the kinds that must be refused.
    const std::vector<MediaFailure> cases = {
        {"missing image", "mmproj_vision.gguf", "Hello", {media("missing.png")}, {}, KAVIO_ERROR_IMAGE_LOAD},
        {"directory as image", "mmproj_vision.gguf", "Hello", {directory}, {}, KAVIO_ERROR_IMAGE_LOAD},
        {"missing audio", "mmproj_audio.gguf", "Hello", {}, {missing}, KAVIO_ERROR_AUDIO_LOAD},
        {"text file as image", "mmproj_vision.gguf", "Hello", {text_file}, {},
         KAVIO_ERROR_UNSUPPORTED_IMAGE_FORMAT},
        {"text file as audio", "mmproj_audio.gguf", "Hello", {}, {text_file},
         KAVIO_ERROR_UNSUPPORTED_AUDIO_FORMAT},
        {"audio file as image", "mmproj_both.gguf", "Hello", {wav}, {}, KAVIO_ERROR_UNSUPPORTED_IMAGE_FORMAT},
        {"image file as audio", "mmproj_both.gguf", "Hello", {}, {bmp}, KAVIO_ERROR_UNSUPPORTED_AUDIO_FORMAT},
        {"video file as image (this build decodes no video)", "mmproj_vision.gguf", "Hello", {video}, {},
         KAVIO_ERROR_UNSUPPORTED_IMAGE_FORMAT},
        {"clip of one sample", "mmproj_audio.gguf", "Hello", {}, {one_sample},
         KAVIO_ERROR_UNSUPPORTED_AUDIO_FORMAT},
        {"clip without samples", "mmproj_audio.gguf", "Hello", {}, {no_sample},
         KAVIO_ERROR_UNSUPPORTED_AUDIO_FORMAT},
        {"image on an audio projector", "mmproj_audio.gguf", "Hello", {bmp}, {}, KAVIO_ERROR_NOT_SUPPORTED},
        {"audio on a vision projector", "mmproj_vision.gguf", "Hello", {}, {wav}, KAVIO_ERROR_NOT_SUPPORTED},
        {"more markers than files", "mmproj_vision.gguf", M + M + "Hello", {bmp}, {},
         KAVIO_ERROR_INVALID_ARGUMENT},
        {"typed and bare markers", "mmproj_vision.gguf", IMG + M + "Hello", {bmp, png}, {},
         KAVIO_ERROR_INVALID_ARGUMENT},
        {"typed kinds disagree", "mmproj_both.gguf", IMG + IMG + "Hello", {bmp}, {wav},
         KAVIO_ERROR_INVALID_ARGUMENT},
    };
    for (const MediaFailure& c : cases) {
        SCOPED_TRACE(c.name);
        kavio_VLM* handle = load_vlm(c.projector);
        ASSERT_NE(handle, nullptr);
        VlmRequest request;
        request.prompt = c.prompt;
        request.images = c.images;
        request.audio = c.audio;
        // Streaming is on so that a piece sent out before the failure would show up in run.pieces.
        request.stream = true;
        const VlmGeneration run = vlm_generate(handle, request);
        EXPECT_EQ(run.status, c.status) << captured_text();
        EXPECT_TRUE(run.pieces.empty());
        // A count of 0 means the failed call reports no prompt, not even the text part that would
        // have been fine.
        EXPECT_EQ(run.output.prompt_tokens, 0);
        // The handle still works afterwards.
        VlmRequest plain;
        plain.prompt = "Hello";
        EXPECT_EQ(vlm_generate(handle, plain).text, fx::kContinuationAfterHello);
    }
}

TEST_F(VlmGenerate, StopStringsStreamingAndLimitsWorkAsForText) {
    kavio_VLM* handle = load_vlm("mmproj_vision.gguf");
    ASSERT_NE(handle, nullptr);
    VlmRequest request;
    request.prompt = M + "Hello";
    request.images = {bmp};
    request.stream = true;

    // An empty stop string must be ignored; taken literally it would match at once and leave no
    // text. The other one begins inside the oracle's answer, so the text has to end just before
    // it.
    request.stops = {"", " caf"};
    VlmGeneration run = vlm_generate(handle, request);
    ASSERT_EQ(run.status, KAVIO_OK);
    EXPECT_EQ(run.text, " world, the");
    EXPECT_EQ(run.finish, "stop_sequence");
    std::string streamed;
    for (const std::string& piece : run.pieces) streamed += piece;
    // Streamed pieces cannot be taken back, so text that may be the start of a stop string has to
    // be held until it is decided. Equal strings show that nothing of " caf" was sent.
    EXPECT_EQ(streamed, run.text);

    // The request is used again for the later runs, so the stops are removed before the token
    // limit is tested alone.
    request.stops.clear();
    request.max_tokens = 2;
    run = vlm_generate(handle, request);
    EXPECT_EQ(run.text, " world,");
    EXPECT_EQ(run.finish, "length");

    // Zero sets no limit: the last run below keeps it and still produces the whole continuation.
    request.max_tokens = 0;
    request.refuse_piece = 0;
    run = vlm_generate(handle, request);
    EXPECT_EQ(run.finish, "user");
    ASSERT_EQ(run.pieces.size(), 1u);
    // The refused piece stays in the text, so the text and what the callback has seen agree.
    EXPECT_EQ(run.text, run.pieces[0]);

    // A refuse_piece of -1 matches no piece, so the run goes on to the end token.
    request.refuse_piece = -1;
    run = vlm_generate(handle, request);
    streamed.clear();
    for (const std::string& piece : run.pieces) streamed += piece;
    EXPECT_EQ(streamed, fx::kContinuationAfterHello);
    EXPECT_EQ(run.text, fx::kContinuationAfterHello);
}

TEST_F(VlmGenerate, PromptExactlyAsLongAsTheContextEndsAtOnce) {
    // llama.cpp rounds contexts up to 256 tokens.
    kavio_VLM* handle = load_vlm("mmproj_vision.gguf", 256);
    ASSERT_NE(handle, nullptr);
    // Measures what one more " Hello" costs in tokens, so that the prompt can be grown to an exact
    // length.
    const int64_t one = text_tokens(handle, "Hello");
    const int64_t step = text_tokens(handle, "Hello Hello") - one;
    ASSERT_GT(step, 0);
    VlmRequest with_image;
    with_image.prompt = M + "Hello";
    with_image.images = {bmp};
    with_image.max_tokens = 1;
    const int64_t base = vlm_generate(handle, with_image).output.prompt_tokens;
    ASSERT_GT(base, one);
    // The fill works only if whole steps lead to 256. With a base of 20 and a step of 1, for
    // example, 236 repeats would fill the context exactly.
    ASSERT_EQ((256 - base) % step, 0) << "base " << base << ", step " << step;

    std::string text = "Hello";
    for (int64_t i = 0; i < (256 - base) / step; ++i) text += " Hello";
    with_image.prompt = M + text;
    // The limit is lifted so that the full context is the only thing left to stop the run.
    with_image.max_tokens = 0;
    VlmGeneration run = vlm_generate(handle, with_image);
    ASSERT_EQ(run.status, KAVIO_OK) << captured_text();
    EXPECT_EQ(run.output.prompt_tokens, 256);
    // A prompt that fills all 256 cells is accepted, but no cell is left for a generated token, so
    // the call succeeds with empty text.
    EXPECT_EQ(run.finish, "context_length");
    EXPECT_EQ(run.text, "");
    EXPECT_EQ(run.output.generated_tokens, 0);

    // One step past the full context turns the same prompt from a success with no output into an
    // error.
    with_image.prompt += " Hello";
    EXPECT_EQ(vlm_generate(handle, with_image).status, KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED);

    // Each call starts from an empty context: a full one before does not matter.
    VlmRequest plain;
    plain.prompt = "Hello";
    EXPECT_EQ(vlm_generate(handle, plain).text, fx::kContinuationAfterHello);
}

TEST_F(VlmGenerate, GenerationEndsAtItsSequencesShareOfTheContext) {
    // n_ctx 512 for two sequences leaves 256 cells to the one generation
    // uses. (The fixture projectors give an image one position per token;
    // with M-RoPE an image takes fewer positions than cells, and cells are
    // what is counted either way.)
    kavio_VlmCreateInput input = vlm_input(fixture("oracle.gguf"), fixture("mmproj_vision.gguf"), 512);
    input.n_seq_max = 2;
    kavio_VLM* handle = nullptr;
    ASSERT_EQ(create_vlm(input, &handle), KAVIO_OK) << captured_text();
    const int64_t step = text_tokens(handle, "Hello Hello") - text_tokens(handle, "Hello");
    // The padding loop below adds one " Hello" for each missing token, which is right only if each
    // costs exactly one.
    ASSERT_EQ(step, 1);
    for (const bool with_image : {false, true}) {
        SCOPED_TRACE(with_image ? "image" : "text");
        VlmRequest request;
        request.prompt = with_image ? M + "Hello" : "Hello";
        if (with_image) request.images = {bmp};
        request.max_tokens = 1;
        // A run with one token gives the prompt's count, image included. The loop then appends 253
        // - base words, so both variants reach 253 tokens whatever the image took.
        const int64_t base = vlm_generate(handle, request).output.prompt_tokens;
        // Three cells left: " world", ",", " the".
        for (int64_t i = base; i < 256 - 3; ++i) request.prompt += " Hello";
        request.max_tokens = 0;
        request.stream = true;
        VlmGeneration run = vlm_generate(handle, request);
        ASSERT_EQ(run.status, KAVIO_OK) << captured_text();
        EXPECT_EQ(run.output.prompt_tokens, 256 - 3);
        EXPECT_EQ(run.finish, "context_length");
        // 253 prompt tokens and three generated ones make 256, so the run ends there although the
        // handle was created with 512.
        EXPECT_EQ(run.text, " world, the");
        std::string streamed;
        for (const std::string& piece : run.pieces) streamed += piece;
        EXPECT_EQ(streamed, run.text);

        // Four more prompt tokens do not fit: refused before evaluating.
        clear_log();
        // 253 + 4 = 257, one more than the share of 256. The message must name that share and not
        // the 512 of the whole context.
        request.prompt += " Hello Hello Hello Hello";
        run = vlm_generate(handle, request);
        EXPECT_EQ(run.status, KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED);
        EXPECT_TRUE(has_message(KAVIO_LOG_ERROR,
                                "llama_cpp VLM: prompt would exceed context (prompt=257, capacity=256)"))
            << captured_text();
    }
}

TEST_F(VlmGenerate, StopListOverItsLimitIsRefused) {
    kavio_VLM* handle = load_vlm("mmproj_vision.gguf");
    ASSERT_NE(handle, nullptr);
    VlmRequest request;
    request.prompt = "Hello";
    // One string over the limit of 1024. They are all the same, so the entries are counted as
    // given, without merging duplicates.
    request.stops.assign(1025, "x");
    EXPECT_EQ(vlm_generate(handle, request).status, KAVIO_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, "llama_cpp VLM: 1025 stop strings given, at most 1024 are allowed"))
        << captured_text();
}

}  // namespace
}  // namespace llama_e2e
