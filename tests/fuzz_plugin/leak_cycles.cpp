// Init/deinit cycles with the llama.cpp plugin under LeakSanitizer: every
// cycle loads the plugin, makes, uses and destroys an LLM (with a KV-cache
// file round trip), an embedding model and two VLMs (image and audio
// projectors), tries creates and generations that fail, and unloads the
// plugin. The leak check is LeakSanitizer's report at exit; the resident set
// after each cycle is a second signal: once the first cycle has warmed up,
// later cycles must not keep adding to it.
//   leak_cycles [cycles]    default 4
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "fuzz_plugin.hpp"
#include "media_files.hpp"

using namespace fuzz_plugin;

namespace {

constexpr const char* kPlugin = "llama_cpp";

// Ends the process on the first mismatch, so later steps may rely on what earlier ones made. exit,
// unlike abort, still runs the handlers registered for exit.
void expect(int32_t status, int32_t wanted, const char* what) {
    if (status != wanted) {
        std::fprintf(stderr, "leak_cycles: %s: status %d, expected %d (%s)\n", what, status, wanted,
                     kavio_last_error_message());
        std::exit(1);
    }
}

// The second field of statm counts resident pages, which the page size converts: 2500 pages of
// 4096 bytes are 10000 KiB. If the file cannot be read, the result is 0.
long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The strings outlive all cycles, so c_str() pointers taken from them stay valid. Nothing creates
// missing, which makes opening it fail; state is written by the save in llm_round.
struct Files {
    std::string oracle = fixture("oracle.gguf");
    std::string encdec = fixture("encdec.gguf");
    std::string bert = fixture("bert_mean.gguf");
    std::string vision = fixture("mmproj_vision.gguf");
    std::string audio = fixture("mmproj_audio.gguf");
    std::string image = scratch_path("image.bmp");
    std::string clip = scratch_path("clip.wav");
    std::string garbage = scratch_path("garbage.gguf");
    std::string state = scratch_path("state.session");
    std::string missing = scratch_path("missing.gguf");
};

int32_t create_llm(const std::string& path, kavio_LLM** handle) {
    kavio_LlmCreateInput input{};
    input.model_path = path.c_str();
    input.plugin_id = kPlugin;
    input.n_ctx = 64;
    return kavio_llm_create(&input, handle);
}

int32_t create_embedding(const std::string& path, kavio_Embedding** handle) {
    kavio_EmbeddingCreateInput input{};
    input.model_path = path.c_str();
    input.plugin_id = kPlugin;
    return kavio_embedding_create(&input, handle);
}

int32_t create_vlm(const Files& f, const std::string& mmproj, kavio_VLM** handle) {
    kavio_VlmCreateInput input{};
    input.model_path = f.oracle.c_str();
    input.mmproj_path = mmproj.c_str();
    input.plugin_id = kPlugin;
    input.n_ctx = 256;
    return kavio_vlm_create(&input, handle);
}

// A null path leaves that medium out. The config points at the parameters themselves as arrays of
// one, valid until this function returns. output starts zeroed, so text is null unless the call
// sets it.
int32_t vlm_generate(kavio_VLM* handle, const char* image, const char* clip) {
    kavio_GenerationConfig config{};
    config.max_tokens = 2;
    config.image_paths = image != nullptr ? &image : nullptr;
    config.image_count = image != nullptr ? 1 : 0;
    config.audio_paths = clip != nullptr ? &clip : nullptr;
    config.audio_count = clip != nullptr ? 1 : 0;
    kavio_VlmGenerateInput input{};
    input.prompt = "Hello";
    input.config = &config;
    kavio_VlmGenerateOutput output{};
    const int32_t status = kavio_vlm_generate(handle, &input, &output);
    kavio_free(output.text);
    return status;
}

// Generates before saving, resets, then loads the saved state back into the same handle. The two
// failing calls that follow must leave that handle fit to be destroyed.
void llm_round(const Files& f) {
    kavio_LLM* llm = nullptr;
    expect(create_llm(f.oracle, &llm), KAVIO_OK, "llm create");
    expect(generate_briefly(llm), KAVIO_OK, "llm generate");
    kavio_KvCacheSaveInput save{f.state.c_str()};
    expect(kavio_llm_save_kv_cache(llm, &save, nullptr), KAVIO_OK, "kv save");
    expect(kavio_llm_reset(llm), KAVIO_OK, "llm reset");
    kavio_KvCacheLoadInput load{f.state.c_str()};
    expect(kavio_llm_load_kv_cache(llm, &load, nullptr), KAVIO_OK, "kv load");
    kavio_KvCacheLoadInput bad_state{f.garbage.c_str()};
    expect(kavio_llm_load_kv_cache(llm, &bad_state, nullptr), KAVIO_ERROR_INVALID_MODEL_FORMAT, "kv load garbage");
    // A token outside the vocabulary fails the generation.
    const int32_t tokens[] = {1, 1 << 30};
    // No prompt is set: the two ids above are the whole input, and 1 << 30 is 1073741824.
    kavio_LlmGenerateInput input{};
    input.tokens = tokens;
    input.token_count = 2;
    kavio_LlmGenerateOutput output{};
    expect(kavio_llm_generate(llm, &input, &output), KAVIO_ERROR_INVALID_ARGUMENT, "llm generate bad token");
    kavio_free(output.text);
    expect(kavio_llm_destroy(llm), KAVIO_OK, "llm destroy");

    // llm still holds the destroyed value here. The creates below are expected to fail, so it is
    // neither used nor destroyed again.
    expect(create_llm(f.missing, &llm), KAVIO_ERROR_MODEL_LOAD, "llm create missing");
    expect(create_llm(f.garbage, &llm), KAVIO_ERROR_MODEL_LOAD, "llm create garbage");
    expect(create_llm(f.encdec, &llm), KAVIO_ERROR_INVALID_MODEL_FORMAT, "llm create encoder-decoder");
}

void embedding_round(const Files& f) {
    kavio_Embedding* embedding = nullptr;
    expect(create_embedding(f.bert, &embedding), KAVIO_OK, "embedding create");
    const int64_t ids[] = {101, 104, 105, 106, 102};
    kavio_EmbeddingEncodeInput input{};
    input.input_ids = ids;
    input.batch_size = 1;
    input.seq_len = 5;
    kavio_EmbeddingEncodeOutput output{};
    expect(kavio_embedding_encode(embedding, &input, &output), KAVIO_OK, "embedding encode");
    kavio_free(output.embeddings);
    const int64_t outside[] = {101, 1 << 30};
    input.input_ids = outside;
    input.seq_len = 2;
    // The embeddings were just freed; clearing the pointer keeps the free below from releasing
    // them twice if the refused call leaves output untouched.
    output = {};
    const int32_t refused = kavio_embedding_encode(embedding, &input, &output);
    // Any error status passes. Only success is wrong, and then expect is called with a certain
    // mismatch so that it prints and exits.
    if (refused == KAVIO_OK) expect(refused, KAVIO_ERROR_INVALID_ARGUMENT, "embedding encode bad token");
    kavio_free(output.embeddings);
    expect(kavio_embedding_destroy(embedding), KAVIO_OK, "embedding destroy");
    expect(create_embedding(f.garbage, &embedding), KAVIO_ERROR_MODEL_LOAD, "embedding create garbage");
}

// One VLM exists at a time: the vision handle is destroyed before the audio one is made. The
// missing image is tried on a handle that has just generated, so the error path runs on a model
// already in use.
void vlm_round(const Files& f) {
    kavio_VLM* vlm = nullptr;
    expect(create_vlm(f, f.vision, &vlm), KAVIO_OK, "vlm create (vision)");
    expect(vlm_generate(vlm, f.image.c_str(), nullptr), KAVIO_OK, "vlm generate (image)");
    expect(vlm_generate(vlm, f.missing.c_str(), nullptr), KAVIO_ERROR_IMAGE_LOAD, "vlm generate (missing image)");
    expect(kavio_vlm_destroy(vlm), KAVIO_OK, "vlm destroy (vision)");
    expect(create_vlm(f, f.audio, &vlm), KAVIO_OK, "vlm create (audio)");
    expect(vlm_generate(vlm, nullptr, f.clip.c_str()), KAVIO_OK, "vlm generate (audio)");
    expect(kavio_vlm_destroy(vlm), KAVIO_OK, "vlm destroy (audio)");
    // Accepts any refusal, unlike the exact status demanded of a garbage LLM or embedding model.
    const int32_t refused = create_vlm(f, f.garbage, &vlm);
    if (refused == KAVIO_OK) expect(refused, KAVIO_ERROR_MODEL_LOAD, "vlm create with a garbage projector");
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 4;
    // Growth is measured against the first cycle, so at least two are needed. atoi gives 0 for
    // text that is no number, which ends here as well.
    if (cycles < 2) return 2;
    kavio_set_log([](kavio_LogLevel, const char*) {});
    Files files;
    llama_e2e::write_bmp(files.image, 8, 8);
    llama_e2e::write_wav(files.clip, 0.1);
    const std::string junk(4096, 'x');
    // 4096 bytes of x do not begin with the GGUF magic, so the loaders must reject the file.
    write_bytes(files.garbage, reinterpret_cast<const uint8_t*>(junk.data()), junk.size());

    long warm = 0;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        expect(kavio_init(), KAVIO_OK, "kavio_init");
        llm_round(files);
        embedding_round(files);
        vlm_round(files);
        expect(kavio_deinit(), KAVIO_OK, "kavio_deinit");
        // Read after kavio_deinit, when this cycle's models are destroyed and the runtime is shut
        // down.
        const long rss = resident_kib();
        if (cycle == 1) warm = rss;
        std::printf("leak_cycles: cycle %d: resident %ld KiB (%+ld KiB since cycle 1)\n", cycle, rss, rss - warm);
    }
    // missing is not listed, since nothing creates it.
    for (const std::string& path : {files.image, files.clip, files.garbage, files.state}) std::remove(path.c_str());
    // Allocator caches and ASan's quarantine move the resident set by a few
    // MiB; a model or context left behind per cycle is far more.
    const long growth = resident_kib() - warm;
    // The limit is 16384 KiB for the whole run, not per cycle: with 4 cycles, three count towards
    // it, about 5461 KiB each. Growth equal to the limit still passes.
    const long limit = 16 * 1024;
    std::printf("leak_cycles: %d cycles, resident growth after the first %ld KiB (limit %ld)\n", cycles, growth, limit);
    return growth <= limit ? 0 : 1;
}
