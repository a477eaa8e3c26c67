// Loading a language model with its projector: the refusals, devices,
// capabilities, statistics and reset of VLM handles.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "oracle_chain.hpp"
#include "vlm_session.hpp"

namespace llama_e2e {
namespace {

namespace fx = kavio::fixtures;
using VlmCreate = VlmSession;

// One refused create. An empty model, projector or template path stands for a path that was not
// given, and a null device leaves the choice to the backend.
struct CreateCase {
    const char* name;
    std::string model;
    std::string mmproj;
    const char* device;
    std::string template_path;
    int32_t status;
    std::string log;  // the backend's error line, "" for none
};

TEST_F(VlmCreate, RefusalsCarryTheirCodeAndLogLine) {
    const std::string oracle = fixture("oracle.gguf");
    const std::string vision = fixture("mmproj_vision.gguf");
    const std::string missing = fixture("no_such_file.gguf");
    // A directory exists and can be opened for reading on some systems, so this row checks that a
    // path which merely exists is not enough for a projector.
    const std::string directory = temp_path("vlm_directory");
    ::mkdir(directory.c_str(), 0700);
    const std::string not_gguf = temp_path("vlm_not_gguf.gguf");
    write_file(not_gguf, "this is not a model");
    const std::string required = "llama_cpp VLM: model_path and mmproj_path are required";
    const std::string unreadable = "llama_cpp VLM: model or mmproj file is not readable";
    // Each row breaks one input and keeps the others usable, so the status belongs to that input.
    // The text file that is not GGUF serves twice, as model and as projector, and gives the same
    // load error in both places.
    const CreateCase cases[] = {
        {"no model path", "", vision, nullptr, "", KAVIO_ERROR_INVALID_ARGUMENT, required},
        {"no projector path", oracle, "", nullptr, "", KAVIO_ERROR_INVALID_ARGUMENT, required},
        {"missing model", missing, vision, nullptr, "", KAVIO_ERROR_FILE_NOT_FOUND, unreadable},
        {"missing projector", oracle, missing, nullptr, "", KAVIO_ERROR_FILE_NOT_FOUND, unreadable},
        {"directory as projector", oracle, directory, nullptr, "", KAVIO_ERROR_FILE_NOT_FOUND, unreadable},
        {"unreadable template", oracle, vision, nullptr, temp_path("no_template.jinja"),
         KAVIO_ERROR_FILE_NOT_FOUND, ""},
        {"unknown device", oracle, vision, "NoSuchDevice", "", KAVIO_ERROR_UNKNOWN_DEVICE, ""},
        {"model not loadable", not_gguf, vision, nullptr, "", KAVIO_ERROR_MODEL_LOAD, ""},
        {"encoder-decoder model", fixture("encdec.gguf"), vision, nullptr, "",
         KAVIO_ERROR_INVALID_MODEL_FORMAT, ""},
        {"projector not loadable", oracle, not_gguf, nullptr, "", KAVIO_ERROR_MODEL_LOAD, ""},
        {"projector without encoders", oracle, fixture("mmproj_none.gguf"), nullptr, "",
         KAVIO_ERROR_INVALID_MODEL_FORMAT, "llama_cpp VLM: mmproj reports no supported input modality"},
    };
    for (const CreateCase& c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        kavio_VlmCreateInput input = vlm_input(c.model, c.mmproj);
        // A missing path is tried in both forms, null for the model and an empty string for the
        // projector, and both must give the same status and message.
        if (c.model.empty()) input.model_path = nullptr;
        if (c.mmproj.empty()) input.mmproj_path = "";
        input.device = c.device;
        // The record holds a pointer into the row's own string, which stays alive because the
        // table outlives the call.
        input.chat_template_path = c.template_path.empty() ? nullptr : c.template_path.c_str();
        // The dummy value has to be overwritten with null in every row, so a caller that looks
        // only at the handle cannot take a failed create for a loaded one.
        kavio_VLM* handle = reinterpret_cast<kavio_VLM*>(1);
        EXPECT_EQ(create_vlm(input, &handle), c.status);
        EXPECT_EQ(handle, nullptr);
        // Rows without a text demand that the backend logs nothing under its own prefix; lines
        // from elsewhere, such as llama.cpp's own loader, do not count.
        if (c.log.empty()) {
            EXPECT_TRUE(lines_starting_with("llama_cpp VLM:").empty()) << captured_text();
        } else {
            EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, c.log)) << captured_text();
        }
    }
}

// The same language model is paired with three projectors, so a difference in the reported
// capabilities can come only from the projector.
TEST_F(VlmCreate, CapabilitiesFollowTheProjector) {
    const struct {
        const char* projector;
        bool vision;
        bool audio;
    } cases[] = {{"mmproj_vision.gguf", true, false},
                 {"mmproj_audio.gguf", false, true},
                 {"mmproj_both.gguf", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.projector);
        kavio_VLM* handle = load_vlm(c.projector);
        ASSERT_NE(handle, nullptr);
        kavio_VlmCapabilities caps{};
        ASSERT_EQ(kavio_vlm_get_capabilities(handle, &caps), KAVIO_OK);
        EXPECT_EQ(caps.supports_vision, c.vision);
        EXPECT_EQ(caps.supports_audio, c.audio);
    }
}

TEST_F(VlmCreate, NamedCpuDeviceLoadsAndIsReported) {
    kavio_VlmCreateInput input = vlm_input(fixture("oracle.gguf"), fixture("mmproj_vision.gguf"));
    input.device = "CPU";
    // Asks for layers on a GPU while the CPU is named. The load must succeed without either of the
    // fallback messages checked below, so the named device is not treated as an accelerator that
    // failed.
    input.n_gpu_layers = 99;
    kavio_VLM* handle = nullptr;
    ASSERT_EQ(create_vlm(input, &handle), KAVIO_OK) << captured_text();
    EXPECT_EQ(lines_starting_with("llama_cpp VLM: accelerator failed").size(), 0u);
    EXPECT_EQ(lines_starting_with("llama_cpp VLM: mmproj accelerator failed").size(), 0u);
    // An ASSERT, because the next statement reads element 0 of the same list.
    ASSERT_EQ(lines_starting_with("llama_cpp VLM: loaded model=").size(), 1u);
    const std::string loaded = lines_starting_with("llama_cpp VLM: loaded model=")[0].message;
    EXPECT_NE(loaded.find("mmproj=" + fixture("mmproj_vision.gguf") + ", context="), std::string::npos) << loaded;

    kavio_VlmRuntimeStats stats{};
    ASSERT_EQ(kavio_vlm_get_runtime_stats(handle, &stats), KAVIO_OK);
    EXPECT_GT(stats.model_bytes, 0);
    EXPECT_GT(stats.context_bytes, 0);
    // This field reads -1 here, unlike the byte counts around it, which have to be positive.
    EXPECT_EQ(stats.spare_metric, -1);
    EXPECT_GT(stats.resident_bytes, 0);
    ASSERT_NE(stats.device, nullptr);
    EXPECT_NE(std::string(stats.device), "");
    // The device in the statistics and the one in the load message must agree, so the log can be
    // relied on to tell where a handle runs.
    EXPECT_NE(loaded.find(std::string(", device=") + stats.device), std::string::npos) << loaded;
}

TEST_F(VlmCreate, FailedCreateLeavesOtherHandlesUsable) {
    kavio_VLM* first = load_vlm("mmproj_vision.gguf");
    ASSERT_NE(first, nullptr);
    // The second create gets past the language model and fails on the projector, so it has loaded
    // something to give back while the first handle is still in use.
    kavio_VLM* second = nullptr;
    EXPECT_EQ(create_vlm(vlm_input(fixture("oracle.gguf"), fixture("mmproj_none.gguf")), &second),
              KAVIO_ERROR_INVALID_MODEL_FORMAT);
    VlmRequest request;
    request.prompt = "Hello";
    const VlmGeneration run = vlm_generate(first, request);
    ASSERT_EQ(run.status, KAVIO_OK) << captured_text();
    EXPECT_EQ(run.text, fx::kContinuationAfterHello);
}

TEST_F(VlmCreate, ResetEmptiesTheContextForTheNextGeneration) {
    kavio_VLM* handle = load_vlm("mmproj_vision.gguf");
    ASSERT_NE(handle, nullptr);
    VlmRequest request;
    request.prompt = "Hello";
    const VlmGeneration before = vlm_generate(handle, request);
    ASSERT_EQ(before.status, KAVIO_OK);
    EXPECT_EQ(kavio_vlm_reset(handle), KAVIO_OK);
    // The second reset finds the context already empty and must still succeed.
    EXPECT_EQ(kavio_vlm_reset(handle), KAVIO_OK);
    const VlmGeneration after = vlm_generate(handle, request);
    ASSERT_EQ(after.status, KAVIO_OK);
    EXPECT_EQ(after.text, before.text);
    // If the first prompt were still in the context it could add to this count, while the oracle's
    // text would be the same either way; the count is the stricter check.
    EXPECT_EQ(after.output.prompt_tokens, before.output.prompt_tokens);
}

}  // namespace
}  // namespace llama_e2e
