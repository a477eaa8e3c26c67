// A fuzzed file as the projector of a VLM handle whose language model is the
// oracle fixture: create, and when both load, one generation with an image or
// an audio clip (whichever the projector takes) and destroy.
#include <string>

#include "fuzz_plugin.hpp"
#include "media_files.hpp"

using namespace fuzz_plugin;

namespace {

std::string g_model, g_image, g_audio;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    start_runtime();
    g_model = fixture("oracle.gguf");
    g_image = scratch_path("image.bmp");
    g_audio = scratch_path("audio.wav");
    llama_e2e::write_bmp(g_image, 8, 8);
    llama_e2e::write_wav(g_audio, 0.1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = scratch_path("mmproj.gguf");
    write_bytes(path, data, size);
    kavio_VlmCreateInput input{};
    input.model_path = g_model.c_str();
    input.mmproj_path = path.c_str();
    input.plugin_id = "llama_cpp";
    input.n_ctx = 256;
    input.n_threads = 1;
    input.n_threads_batch = 1;
    kavio_VLM* handle = nullptr;
    const int32_t status = kavio_vlm_create(&input, &handle);
    check(known_status(status), "create returned an undocumented status");
    check((status == KAVIO_OK) == (handle != nullptr), "create status and handle disagree");
    if (handle == nullptr) return 0;

    kavio_VlmCapabilities caps{};
    check(kavio_vlm_get_capabilities(handle, &caps) == KAVIO_OK, "capabilities failed");
    const char* image = g_image.c_str();
    const char* audio = g_audio.c_str();
    kavio_GenerationConfig config{};
    config.max_tokens = 2;
    if (caps.supports_vision) {
        config.image_paths = &image;
        config.image_count = 1;
    } else if (caps.supports_audio) {
        config.audio_paths = &audio;
        config.audio_count = 1;
    }
    kavio_VlmGenerateInput generate{};
    generate.prompt = "Hello";  // the plugin puts the marker in front
    generate.config = &config;
    kavio_VlmGenerateOutput output{};
    const int32_t generated = kavio_vlm_generate(handle, &generate, &output);
    check(known_status(generated), "generate returned an undocumented status");
    check(generated == KAVIO_OK || output.text == nullptr, "failed generate handed out text");
    kavio_free(output.text);
    check(kavio_vlm_destroy(handle) == KAVIO_OK, "destroy failed");
    return 0;
}
