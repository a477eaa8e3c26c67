// The plugin's model pre-check against raw llama.cpp. Inputs are fixture
// models whose metadata the custom mutator edits (values, types and array
// lengths of the keys llama.cpp reads); each is checked by the pre-check and
// then, in a forked child, loaded with llama.cpp and run once: a short decode
// (or encode) for text generation, an encode with the file's pooling for
// embeddings. The oracle: llama.cpp aborts exactly when the pre-check refuses.
// A child that dies while the pre-check accepted the file is a finding (this
// process aborts, libFuzzer keeps the input); a refusal of a file llama.cpp
// runs is the softer finding and only printed ("soft:") unless
// KAVIO_FUZZ_STRICT is set.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gguf.h>
#include <llama.h>

#include "checks/model_file_check.hpp"
#include "support/gguf_edit.hpp"

using kavio::llama_plugin::inspect_model_file;
using kavio::llama_plugin::ModelUse;

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

std::string scratch(const char* name) { return "fuzz_model_check." + std::to_string(getpid()) + "." + name; }

void write_bytes(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
}

void quiet_log(ggml_log_level, const char*, void*) {}

// The child: load the file with llama.cpp as the plugin would and use it
// once. Returns when llama.cpp refused the file or ran it; an abort or a
// crash ends the child by a signal.
void use_raw(const char* path, ModelUse use) {
    llama_log_set(quiet_log, nullptr);
    llama_backend_init();
    llama_model_params model_params = llama_model_default_params();
    model_params.n_gpu_layers = 0;
    llama_model* model = llama_model_load_from_file(path, model_params);
    if (model == nullptr) return;
    const bool embedding = use != ModelUse::generation;
    const bool encoder = llama_model_has_encoder(model);
    const bool decoder = llama_model_has_decoder(model);
    if (encoder && (embedding ? decoder : true)) return;  // the creates refuse these after the load
    llama_context_params ctx_params = llama_context_default_params();
    ctx_params.n_ctx = 64;
    ctx_params.n_batch = 64;
    ctx_params.n_ubatch = 64;
    ctx_params.n_threads = 1;
    ctx_params.n_threads_batch = 1;
    ctx_params.embeddings = embedding;
    llama_context* ctx = llama_init_from_model(model, ctx_params);
    if (ctx == nullptr) return;
    const llama_vocab* vocab = llama_model_get_vocab(model);
    llama_token tokens[16];
    int32_t n = llama_tokenize(vocab, "Hello world", 11, tokens, 16, true, false);
    if (n <= 0) {
        tokens[0] = 0;
        n = 1;
    }
    llama_batch batch = llama_batch_get_one(tokens, n);
    const int32_t status = encoder ? llama_encode(ctx, batch) : llama_decode(ctx, batch);
    if (status == 0 && !embedding) {
        const float* logits = llama_get_logits_ith(ctx, -1);
        llama_token best = 0;
        for (int32_t i = 1; logits != nullptr && i < llama_vocab_n_tokens(vocab); ++i) {
            if (logits[i] > logits[best]) best = i;
        }
        char piece[64];
        llama_token_to_piece(vocab, best, piece, sizeof(piece), 0, true);
    }
}

// The child process. An exception out of llama.cpp is no abort: the plugin
// catches it at its boundary and answers with a status.
[[noreturn]] void run_raw(const char* path, ModelUse use) {
    // libFuzzer's and the sanitizers' handlers would turn a signal into an
    // exit status; the parent must see the signal itself.
    for (const int number : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGALRM}) signal(number, SIG_DFL);
    alarm(60);  // a hang shows as SIGALRM
    try {
        use_raw(path, use);
    } catch (...) {
    }
    _exit(0);
}

// How the child ended: 0 when it exited normally, else the signal that ended
// it (an exit with another status, from a handler left in place, counts as
// SIGABRT).
int child_signal(const char* path, ModelUse use) {
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) run_raw(path, use);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return WEXITSTATUS(status) == 0 ? 0 : SIGABRT;
}

// --- the metadata mutator ---------------------------------------------------

// Keys llama.cpp reads, after "<arch>.".
const char* const kArchKeys[] = {
    "block_count", "context_length", "embedding_length", "feed_forward_length", "attention.head_count",
    "attention.head_count_kv", "attention.key_length", "attention.value_length", "rope.dimension_count",
    "attention.layer_norm_rms_epsilon", "attention.layer_norm_epsilon", "pooling_type", "expert_count",
    "expert_used_count", "expert_group_count", "expert_group_used_count", "nextn_predict_layers",
    "rope.scaling.type", "rope.freq_base", "rope.scaling.factor", "attention.causal", "ssm.conv_kernel",
    "ssm.inner_size", "ssm.state_size", "ssm.time_step_rank", "ssm.group_count", "attention.relative_buckets_count",
    "decoder_start_token_id", "decoder_block_count", "attention.sliding_window", "vocab_size", "embedding_length_out",
    "expert_feed_forward_length", "expert_shared_feed_forward_length", "attention.sliding_window_pattern",
    "rope.dimension_sections", "logit_scale", "attn_logit_softcapping", "final_logit_softcapping"};
// Keys without the architecture prefix.
const char* const kPlainKeys[] = {
    "general.architecture", "tokenizer.ggml.model", "tokenizer.ggml.pre", "tokenizer.ggml.tokens",
    "tokenizer.ggml.scores", "tokenizer.ggml.token_type", "tokenizer.ggml.merges", "tokenizer.ggml.bos_token_id",
    "tokenizer.ggml.eos_token_id", "tokenizer.ggml.unknown_token_id", "tokenizer.ggml.seperator_token_id",
    "tokenizer.ggml.padding_token_id", "tokenizer.ggml.add_bos_token", "tokenizer.ggml.add_eos_token",
    "tokenizer.ggml.token_type_count"};
const char* const kStrings[] = {"llama", "qwen2", "qwen3", "gemma", "gemma2", "gemma3", "phi3", "bert", "nomic-bert",
                                "jina-bert-v2", "t5", "t5encoder", "mamba", "mamba2", "llama-embed", "qwen2moe",
                                "no_vocab", "gpt2", "bert", "t5", "rwkv", "ugm", "none", "linear", "yarn",
                                "longrope", "cubic", "", "default"};
const uint32_t kNumbers[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 31, 32, 33, 63, 64, 65, 127, 128, 255, 256, 511, 512,
                             513, 1023, 1024, 1025, 4096, 65535, 65536, 0x7fffffffu, 0x80000000u, 0xfffffffeu,
                             0xffffffffu};
const float kFloats[] = {0.0f, -0.0f, 1e-6f, -1e-6f, -1.0f, 1.0f, 1e30f, -1e30f, 1e-40f, INFINITY, -INFINITY, NAN};

size_t value_width(gguf_type type) {
    switch (type) {
        case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_BOOL: return 1;
        case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: return 2;
        case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: case GGUF_TYPE_FLOAT64: return 8;
        default: return 4;
    }
}

struct Mutator {
    std::mt19937 random;

    template <typename T, size_t N>
    const T& pick(const T (&items)[N]) {
        return items[random() % N];
    }
    uint32_t number() { return random() % 4 == 0 ? static_cast<uint32_t>(random()) : pick(kNumbers); }

    std::string arch(const gguf_context* gguf) {
        const int64_t id = gguf_find_key(gguf, "general.architecture");
        return id >= 0 && gguf_get_kv_type(gguf, id) == GGUF_TYPE_STRING ? gguf_get_val_str(gguf, id) : "llama";
    }

    uint32_t layers(const gguf_context* gguf, const std::string& arch) {
        const int64_t id = gguf_find_key(gguf, (arch + ".block_count").c_str());
        return id >= 0 && gguf_get_kv_type(gguf, id) == GGUF_TYPE_UINT32 ? gguf_get_val_u32(gguf, id) : 2;
    }

    // Changes one value of the metadata: a known key or one the file has.
    void edit(gguf_context* gguf) {
        const std::string arch_name = arch(gguf);
        std::string key;
        const unsigned which = random() % 8;
        if (which < 5) {
            key = arch_name + "." + pick(kArchKeys);
        } else if (which < 7) {
            key = pick(kPlainKeys);
        } else if (gguf_get_n_kv(gguf) > 0) {
            key = gguf_get_key(gguf, random() % gguf_get_n_kv(gguf));
        } else {
            return;
        }
        if (key == "general.alignment") return;  // gguf asserts on its own key
        const uint32_t n_layer = layers(gguf, arch_name);
        switch (random() % 12) {
            case 0: case 1: case 2: gguf_set_val_u32(gguf, key.c_str(), number()); break;
            case 3: case 4: gguf_set_val_f32(gguf, key.c_str(), random() % 2 ? pick(kFloats) : std::ldexp(float(random() % 1000) - 500.0f, int(random() % 40) - 30)); break;
            case 5: gguf_set_val_str(gguf, key.c_str(), pick(kStrings)); break;
            case 6: gguf_set_val_i32(gguf, key.c_str(), static_cast<int32_t>(number())); break;
            case 7: gguf_set_val_bool(gguf, key.c_str(), random() % 2); break;
            case 8: {  // a per-layer array of about the right length
                const size_t n = std::min<uint32_t>(n_layer, 600) + (random() % 3) - 1;
                kavio_test::set_u32_array(gguf, key.c_str(), random() % 2 ? GGUF_TYPE_UINT32 : GGUF_TYPE_INT32,
                                          number(), n);
                break;
            }
            case 9: gguf_remove_key(gguf, key.c_str()); break;
            case 10: resize_array(gguf, key); break;
            default: gguf_set_val_u64(gguf, key.c_str(), number()); break;
        }
    }

    // Cuts or lengthens an array the file has (strings repeat their last entry).
    void resize_array(gguf_context* gguf, const std::string& key) {
        const int64_t id = gguf_find_key(gguf, key.c_str());
        if (id < 0 || gguf_get_kv_type(gguf, id) != GGUF_TYPE_ARRAY) return;
        const size_t n = gguf_get_arr_n(gguf, id);
        const size_t to = random() % 2 ? (n == 0 ? 0 : random() % n) : n + 1 + random() % 4;
        const gguf_type type = gguf_get_arr_type(gguf, id);
        if (type == GGUF_TYPE_STRING) {
            std::vector<std::string> texts;
            for (size_t i = 0; i < to; ++i) texts.push_back(n == 0 ? "x" : gguf_get_arr_str(gguf, id, std::min(i, n - 1)));
            std::vector<const char*> pointers;
            for (const std::string& text : texts) pointers.push_back(text.c_str());
            gguf_set_arr_str(gguf, key.c_str(), pointers.data(), pointers.size());
        } else if (type != GGUF_TYPE_ARRAY) {
            const size_t width = value_width(type);
            std::vector<uint8_t> data(to * width, 0);
            const auto* from = static_cast<const uint8_t*>(gguf_get_arr_data(gguf, id));
            for (size_t i = 0; i < to && n > 0; ++i) std::memcpy(data.data() + i * width, from + std::min(i, n - 1) * width, width);
            gguf_set_arr_data(gguf, key.c_str(), type, data.data(), to);
        }
    }
};

bool strict() { return std::getenv("KAVIO_FUZZ_STRICT") != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("GGML_NO_BACKTRACE", "1", 1);  // an abort must not wait for a debugger
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
    Mutator mutator{std::mt19937(seed)};
    if (mutator.random() % 16 == 0) return LLVMFuzzerMutate(data, size, max_size);  // now and then, raw bytes
    const unsigned edits = 1 + mutator.random() % 3;
    const std::vector<uint8_t> edited = kavio_test::edited_gguf(
        std::vector<uint8_t>(data, data + size),
        [&](gguf_context* gguf) {
            for (unsigned i = 0; i < edits; ++i) mutator.edit(gguf);
        },
        scratch("mutate.gguf"));
    if (edited.empty() || edited.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
    std::memcpy(data, edited.data(), edited.size());
    return edited.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = scratch("model.gguf");
    write_bytes(path, data, size);
    for (const ModelUse use : {ModelUse::generation, ModelUse::embedding}) {
        const std::string hazard = inspect_model_file(path.c_str(), use).hazard;
        const int signal = child_signal(path.c_str(), use);
        const char* how = use == ModelUse::generation ? "generation" : "embedding";
        if (signal == SIGALRM) {
            std::fprintf(stderr, "fuzz_model_check: llama.cpp hung on the file (%s)\n", how);
        } else if (signal != 0 && hazard.empty()) {
            std::fprintf(stderr, "fuzz_model_check: llama.cpp died of signal %d (%s) on a file the pre-check accepted\n",
                         signal, how);
            std::abort();
        } else if (signal == 0 && !hazard.empty()) {
            std::fprintf(stderr, "fuzz_model_check: soft: refused a file llama.cpp runs (%s): %s\n", how, hazard.c_str());
            if (strict()) std::abort();
        }
    }
    return 0;
}
