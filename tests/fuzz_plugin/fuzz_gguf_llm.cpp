// A fuzzed file as the GGUF model of an LLM handle: create, and when the
// model loads, a two-token generation and destroy.
#include "fuzz_plugin.hpp"

using namespace fuzz_plugin;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    start_runtime();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = scratch_path("model.gguf");
    write_bytes(path, data, size);
    kavio_LlmCreateInput input{};
    input.model_path = path.c_str();
    input.plugin_id = "llama_cpp";
    input.n_ctx = 64;
    input.n_threads = 1;
    input.n_threads_batch = 1;
    kavio_LLM* handle = nullptr;
    const int32_t status = kavio_llm_create(&input, &handle);
    check(known_status(status), "create returned an undocumented status");
    check((status == KAVIO_OK) == (handle != nullptr), "create status and handle disagree");
    if (handle == nullptr) return 0;
    generate_briefly(handle);
    check(kavio_llm_destroy(handle) == KAVIO_OK, "destroy failed");
    return 0;
}
