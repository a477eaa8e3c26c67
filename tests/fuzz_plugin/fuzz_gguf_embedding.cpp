// A fuzzed file as the GGUF model of an embedding handle: create, and when
// the model loads, one encode of a short row and destroy.
#include "fuzz_plugin.hpp"

using namespace fuzz_plugin;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    start_runtime();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = scratch_path("embedding.gguf");
    write_bytes(path, data, size);
    kavio_EmbeddingCreateInput input{};
    input.model_path = path.c_str();
    input.plugin_id = "llama_cpp";
    kavio_Embedding* handle = nullptr;
    const int32_t status = kavio_embedding_create(&input, &handle);
    check(known_status(status), "create returned an undocumented status");
    check((status == KAVIO_OK) == (handle != nullptr), "create status and handle disagree");
    if (handle == nullptr) return 0;
    // Ids of the fixtures' vocabularies; the plugin refuses any outside the
    // fuzzed model's.
    const int64_t ids[] = {101, 104, 105, 106, 102};
    kavio_EmbeddingEncodeInput encode{};
    encode.input_ids = ids;
    encode.batch_size = 1;
    encode.seq_len = 5;
    kavio_EmbeddingEncodeOutput output{};
    const int32_t encoded = kavio_embedding_encode(handle, &encode, &output);
    check(known_status(encoded), "encode returned an undocumented status");
    check(encoded == KAVIO_OK || output.embeddings == nullptr, "failed encode handed out vectors");
    kavio_free(output.embeddings);
    check(kavio_embedding_destroy(handle) == KAVIO_OK, "destroy failed");
    return 0;
}
