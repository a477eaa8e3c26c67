// A fuzzed file as a KV-cache state file of the oracle model: load it into a
// handle that has just generated, then a short generation must still give a
// status (OK or a clean error). One handle serves every input.
#include "fuzz_plugin.hpp"

using namespace fuzz_plugin;

namespace {

kavio_LLM* g_handle = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    start_runtime();
    const std::string model = fixture("oracle.gguf");
    kavio_LlmCreateInput input{};
    input.model_path = model.c_str();
    input.plugin_id = "llama_cpp";
    input.n_ctx = 64;
    input.n_threads = 1;
    input.n_threads_batch = 1;
    check(kavio_llm_create(&input, &g_handle) == KAVIO_OK, "cannot load oracle.gguf");
    // The seed corpus: a state file of this handle after a short generation
    // ($KAVIO_FUZZ_KV_SEED names where to write it).
    const char* seed = std::getenv("KAVIO_FUZZ_KV_SEED");
    if (seed != nullptr && seed[0] != '\0') {
        check(generate_briefly(g_handle) == KAVIO_OK, "oracle generation failed");
        kavio_KvCacheSaveInput save{seed};
        check(kavio_llm_save_kv_cache(g_handle, &save, nullptr) == KAVIO_OK, "cannot save the seed state");
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = scratch_path("state.session");
    write_bytes(path, data, size);
    check(generate_briefly(g_handle) == KAVIO_OK, "generation before the load failed");
    kavio_KvCacheLoadInput input{path.c_str()};
    const int32_t status = kavio_llm_load_kv_cache(g_handle, &input, nullptr);
    check(known_status(status), "load returned an undocumented status");
    generate_briefly(g_handle);
    return 0;
}
