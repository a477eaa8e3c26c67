// Projector files with one key or tensor edited into what libmtmd aborts or
// crashes on while it loads them: the VLM create refuses each before libmtmd
// sees it and says why. Every row is a test of its own, so that a row can be
// run alone (GGML_NO_BACKTRACE=1 --gtest_filter='*/<row>').
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include <gguf.h>

#include "media_files.hpp"
#include "support/gguf_edit.hpp"
#include "vlm_session.hpp"

namespace llama_e2e {
namespace {

// One row of the table: a fixture, a single edit to a copy of it, and the refusal expected. The
// name becomes part of both the temporary file and the test name, so it must be unique and made of
// letters, digits or underscores.
struct BadProjector {
    const char* name;
    const char* fixture;
    std::function<void(GgufCopy&)> edit;
    const char* reason;  // what the log line says after "refusing projector <path>: "
};

// Replaces the key whatever type it had before. Rows use it both to give a u32 key a bad value and
// to store a bool or string key under the wrong type.
void set_u32(GgufCopy& e, const char* key, uint32_t value) { gguf_set_val_u32(e.keys(), key, value); }

// The reasons contain figures worked out from the fixtures, so changing a fixture's shape means
// changing them too. Rows of 64 split into 3 heads give 21 each with 1 left over; zero heads are
// reported as 0 wide, without a division. Patches of 8 on a 32-pixel side give 4 x 4 = 16
// positions, the count that TooFewPositions cuts to 8.
const BadProjector kBadProjectors[] = {
    // Keys of another type than libmtmd's getter: gguf asserts.
    {"ImageSizeAsString", "mmproj_vision.gguf",
     [](GgufCopy& e) { gguf_set_val_str(e.keys(), "clip.vision.image_size", "32"); },
     "key clip.vision.image_size is stored as str, libmtmd reads it as u32"},
    {"ImageSizeAsArray", "mmproj_vision.gguf",
     [](GgufCopy& e) {
         const uint32_t sizes[2] = {32, 32};
         // gguf copies the array data into the key, so the local array may go out of scope before
         // the file is written. The elements have the right type; it is the array around them that
         // the check must notice.
         gguf_set_arr_data(e.keys(), "clip.vision.image_size", GGUF_TYPE_UINT32, sizes, 2);
     },
     "key clip.vision.image_size is stored as arr, libmtmd reads it as u32"},
    {"AudioEncoderFlagAsNumber", "mmproj_vision.gguf",
     [](GgufCopy& e) { set_u32(e, "clip.has_audio_encoder", 0); },
     "key clip.has_audio_encoder is stored as u32, libmtmd reads it as bool"},
    {"MelBinsAsFloat", "mmproj_audio.gguf",
     [](GgufCopy& e) { gguf_set_val_f32(e.keys(), "clip.audio.num_mel_bins", 640.0f); },
     "key clip.audio.num_mel_bins is stored as f32, libmtmd reads it as u32"},
    {"AudioProjectorTypeAsNumber", "mmproj_both.gguf",
     [](GgufCopy& e) { set_u32(e, "clip.audio.projector_type", 1); },
     "key clip.audio.projector_type is stored as u32, libmtmd reads it as str"},
    // Hyper-parameters the vision graph cannot reshape or convolve with.
    {"NoHeads", "mmproj_vision.gguf", [](GgufCopy& e) { set_u32(e, "clip.vision.attention.head_count", 0); },
     "tensor v.blk.0.attn_q.weight gives rows of 64, the graph splits them into 0 heads of 0"},
    {"ThreeHeads", "mmproj_vision.gguf", [](GgufCopy& e) { set_u32(e, "clip.vision.attention.head_count", 3); },
     "tensor v.blk.0.attn_q.weight gives rows of 64, the graph splits them into 3 heads of 21"},
    {"ImageSizeZero", "mmproj_vision.gguf", [](GgufCopy& e) { set_u32(e, "clip.vision.image_size", 0); },
     "image_size 0 is smaller than patch_size 8"},
    {"ImageSizeOne", "mmproj_vision.gguf", [](GgufCopy& e) { set_u32(e, "clip.vision.image_size", 1); },
     "image_size 1 is smaller than patch_size 8"},
    {"PatchSizeThree", "mmproj_vision.gguf", [](GgufCopy& e) { set_u32(e, "clip.vision.patch_size", 3); },
     "tensor v.patch_embd.weight has shape [8, 8, 3, 64], the graph needs [3, 3, 3, 64]"},
    {"PatchSizeOne", "mmproj_vision.gguf", [](GgufCopy& e) { set_u32(e, "clip.vision.patch_size", 1); },
     "tensor v.patch_embd.weight has shape [8, 8, 3, 64], the graph needs [1, 1, 3, 64]"},
    // Tensors the graph uses without checking that libmtmd loaded them.
    {"NoSecondProjection", "mmproj_vision.gguf", [](GgufCopy& e) { e.drop("mm.2.weight"); },
     "tensor mm.2.weight is missing"},
    {"NoQueryWeight", "mmproj_vision.gguf", [](GgufCopy& e) { e.drop("v.blk.0.attn_q.weight"); },
     "tensor v.blk.0.attn_q.weight is missing"},
    {"NoPositionEmbedding", "mmproj_vision.gguf", [](GgufCopy& e) { e.drop("v.position_embd.weight"); },
     "tensor v.position_embd.weight is missing"},
    {"NoPatchEmbedding", "mmproj_vision.gguf", [](GgufCopy& e) { e.drop("v.patch_embd.weight"); },
     "tensor v.patch_embd.weight is missing"},
    // A feature layer past the blocks: the graph reads blocks that are not there.
    {"FeatureLayerPastTheBlocks", "mmproj_vision.gguf",
     [](GgufCopy& e) {
         // The list itself is well formed and has the type i32; what is wrong is the index, since
         // the fixture has just 2 blocks.
         const int32_t layers[1] = {40};
         gguf_set_arr_data(e.keys(), "clip.vision.feature_layer", GGUF_TYPE_INT32, layers, 1);
     },
     "feature layer 40 is past the 2 blocks"},
    // Shapes the graph cannot take.
    {"ZeroSizedNorm", "mmproj_vision.gguf", [](GgufCopy& e) { e.reshape("v.pre_ln.weight", {0, 1, 1, 1}); },
     "tensor v.pre_ln.weight has no elements"},
    {"TooFewPositions", "mmproj_vision.gguf",
     [](GgufCopy& e) { e.reshape("v.position_embd.weight", {64, 8, 1, 1}); },
     "tensor v.position_embd.weight has shape [64, 8, 1, 1], the graph needs [64, 16]"},
    {"NarrowFrameProjection", "mmproj_audio.gguf",
     [](GgufCopy& e) { e.reshape("mm.a.input_projection.weight", {320, 320, 1, 1}); },
     "tensor mm.a.input_projection.weight has shape [320, 320, 1, 1], the graph needs [640, n, 1, 1]"},
    {"NarrowAudioInBoth", "mmproj_both.gguf",
     [](GgufCopy& e) { e.reshape("mm.a.input_projection.weight", {64, 320, 1, 1}); },
     "tensor mm.a.input_projection.weight has shape [64, 320, 1, 1], the graph needs [640, n, 1, 1]"},
};

// Combines the VLM runtime fixture with a row as its parameter, so each row gets its own runtime
// and log, and a crash in one can be reproduced by running that row alone.
class BadProjectorFile : public VlmSession, public ::testing::WithParamInterface<BadProjector> {};

TEST_P(BadProjectorFile, IsRefusedBeforeLibmtmdLoadsIt) {
    const BadProjector& row = GetParam();
    // The edit is made on a copy and written to a new path, so the shared fixture file stays as it
    // was for the other rows.
    GgufCopy edit(fixture(row.fixture));
    ASSERT_TRUE(edit.valid());
    row.edit(edit);
    const std::string path = temp_path(std::string("bad_") + row.name + ".gguf");
    ASSERT_TRUE(edit.write(path));

    // A non-null marker, never dereferenced: finding null afterwards proves that the failed create
    // cleared the handle and did not leave it untouched.
    kavio_VLM* handle = reinterpret_cast<kavio_VLM*>(1);
    // The language model is an intact fixture, so the edited projector is the one thing that can
    // be at fault.
    EXPECT_EQ(create_vlm(vlm_input(fixture("oracle.gguf"), path), &handle), KAVIO_ERROR_INVALID_MODEL_FORMAT);
    EXPECT_EQ(handle, nullptr);
    // The status alone would not tell which check fired; matching the path and the reason ties the
    // refusal to this row's edit.
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, "llama_cpp VLM: refusing projector " + path + ": " + row.reason))
        << captured_text();
    // The checks above are EXPECTs, so execution gets here even when a create wrongly succeeded.
    // Both null and the marker are excluded, because neither may be passed to a generation.
    if (handle != nullptr && handle != reinterpret_cast<kavio_VLM*>(1)) {
        // Loaded after all: some faults wait for the first encoding.
        VlmRequest request;
        request.max_tokens = 2;
        // The medium has to suit the projector, or nothing would be encoded. Audio goes to the
        // audio fixture; rows made from the vision or the combined fixture get a picture.
        if (std::string(row.fixture) == "mmproj_audio.gguf") {
            write_wav(media("clip.wav"), 0.5);
            request.prompt = "<__media__><__kavio_audio__> Hello";
            request.audio = {media("clip.wav")};
        } else {
            write_bmp(media("picture.bmp"), 12, 8);
            request.prompt = "<__media__><__kavio_image__> Hello";
            request.images = {media("picture.bmp")};
        }
        // Two tokens are enough, since the media must be encoded before the first one is
        // generated.
        EXPECT_EQ(vlm_generate(handle, request).status, KAVIO_OK);
    }
}

// The last argument names each instance after its row instead of its index, which is what lets a
// filter ending in the row's name select it.
INSTANTIATE_TEST_SUITE_P(Rows, BadProjectorFile, ::testing::ValuesIn(kBadProjectors),
                         [](const ::testing::TestParamInfo<BadProjector>& info) { return info.param.name; });

using EditedProjector = VlmSession;

// The copies the edits start from load as the fixtures do.
TEST_F(EditedProjector, UneditedCopiesLoad) {
    // The control for the table above: copying and writing with no edit must give a loadable file,
    // otherwise a refusal there could stem from the copying and not from the edit. It covers the
    // three fixtures that the rows start from.
    for (const char* name : {"mmproj_vision.gguf", "mmproj_audio.gguf", "mmproj_both.gguf"}) {
        SCOPED_TRACE(name);
        GgufCopy edit(fixture(name));
        ASSERT_TRUE(edit.valid());
        const std::string path = temp_path(std::string("copy_") + name);
        ASSERT_TRUE(edit.write(path));
        kavio_VLM* handle = nullptr;
        EXPECT_EQ(create_vlm(vlm_input(fixture("oracle.gguf"), path), &handle), KAVIO_OK) << captured_text();
    }
}

}  // namespace
}  // namespace llama_e2e
