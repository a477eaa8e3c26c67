// The plugin's projector pre-check against libmtmd itself. An input is a
// recipe of metadata edits of a projector fixture (keys set to other values,
// other types or other array lengths, keys removed, tensors reshaped or
// dropped); the edited copy goes through the pre-check, then through raw
// libmtmd in a child process: mtmd_init_from_file and one image or audio clip
// encoded. A child killed by a signal (an abort, a crash, a hang) while the
// pre-check accepted the file is a finding.
//
// KAVIO_PROJCHECK_REPORT=1 prints every disagreement either way instead of
// stopping (a refusal of a file libmtmd survives is printed as "over"), to
// survey the rules.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <ggml.h>
#include <gguf.h>
#include <llama.h>
#include <mtmd.h>

#include "checks/projector_file_check.hpp"
#include "fuzz_plugin.hpp"
#include "support/gguf_edit.hpp"

using namespace fuzz_plugin;

namespace {

// Text model that mtmd_init_from_file needs beside the projector. LLVMFuzzerInitialize loads it
// once, and each forked child inherits it in its copied address space instead of loading it again.
llama_model* g_model = nullptr;
bool g_report = false;
const char* const kFixtures[] = {"mmproj_vision.gguf", "mmproj_audio.gguf", "mmproj_both.gguf"};

// Keys libmtmd reads that the fixtures lack, so that setting them is tried too.
const char* const kExtraKeys[] = {
    "clip.projector_type", "clip.vision.projector_type", "clip.audio.projector_type",
    "clip.vision.projector.scale_factor", "clip.vision.spatial_merge_size", "clip.vision.feature_layer",
    "clip.vision.image_grid_pinpoints", "clip.vision.attention.head_count_kv", "clip.vision.attention.head_dim",
    "clip.use_silu", "clip.vision.mm_patch_merge_type", "clip.audio.projector.stack_factor",
    "clip.minicpmv_version", "general.name",
};

// The last two entries turn negative where apply casts a value to int32_t: 0x80000000 becomes the
// smallest int32_t and 0xffffffff becomes -1.
const uint32_t kValues[] = {0, 1, 2, 3, 4, 5, 7, 8, 16, 24, 31, 32, 33, 63, 64, 65, 128, 320, 639, 640, 4096,
                            8192, 8193, 65536, 0x7fffffffu, 0x80000000u, 0xffffffffu};

// Returns raw itself when its top four bits are all set, otherwise one of the 27 table entries by
// remainder. For example, 30 gives 30 % 27 = 3 and so kValues[3], which is 3, while 0xf0000010
// comes back unchanged.
uint32_t pick_value(uint32_t raw) {
    return (raw >> 28) == 0xf ? raw : kValues[raw % (sizeof(kValues) / sizeof(kValues[0]))];
}

// Copies the names into strings because later edits remove or replace entries of g, which would
// invalidate pointers into it.
std::vector<std::string> key_names(gguf_context* g) {
    std::vector<std::string> names;
    for (int64_t i = 0; i < gguf_get_n_kv(g); ++i) names.emplace_back(gguf_get_key(g, i));
    for (const char* key : kExtraKeys) names.emplace_back(key);
    return names;
}

// One edit of the recipe: kind, index, value; described for the report.
std::string apply(kavio_test::GgufCopy& edit, const std::vector<std::string>& keys,
                  const std::vector<std::string>& tensors, const std::vector<std::array<int64_t, 4>>& shapes,
                  uint8_t kind, uint8_t index, uint32_t raw) {
    gguf_context* g = edit.keys();
    const std::string& key = keys[index % keys.size()];
    const uint32_t value = pick_value(raw);
    // Kinds 4 and 5 edit a tensor; the others edit the key chosen above, which may be absent from
    // the file. Setting a key replaces an existing entry of that name whatever its type.
    switch (kind % 7) {
        case 0:
            gguf_set_val_u32(g, key.c_str(), value);
            return key + "=u32 " + std::to_string(value);
        case 1:
            switch (raw % 6) {
                case 0: gguf_set_val_str(g, key.c_str(), "mlp"); return key + "=str";
                case 1: gguf_set_val_i32(g, key.c_str(), static_cast<int32_t>(value)); return key + "=i32";
                case 2: gguf_set_val_f32(g, key.c_str(), 1.5f); return key + "=f32";
                case 3: gguf_set_val_bool(g, key.c_str(), true); return key + "=bool";
                case 4: {
                    const uint32_t items[2] = {value, value};
                    gguf_set_arr_data(g, key.c_str(), GGUF_TYPE_UINT32, items, 2);
                    return key + "=arr u32";
                }
                default: {
                    const char* items[1] = {"x"};
                    gguf_set_arr_str(g, key.c_str(), items, 1);
                    return key + "=arr str";
                }
            }
        case 2:
            gguf_remove_key(g, key.c_str());
            return key + " removed";
        case 3: {
            // The low three bits give the length, 0 to 7, and bit 8 selects floats. The shift
            // clears the top bits, so pick_value takes a table entry here. For example, raw 43
            // gives n = 3 and 43 >> 3 = 5, so kValues[5] = 5 and the array is i32[3] of 5.
            const size_t n = raw % 8;
            std::vector<int32_t> ints(n, static_cast<int32_t>(pick_value(raw >> 3) % 64));
            std::vector<float> floats(n, 0.5f);
            if (raw & 0x100) {
                gguf_set_arr_data(g, key.c_str(), GGUF_TYPE_FLOAT32, floats.data(), n);
                return key + "=f32[" + std::to_string(n) + "]";
            }
            gguf_set_arr_data(g, key.c_str(), GGUF_TYPE_INT32, ints.data(), n);
            return key + "=i32[" + std::to_string(n) + "] of " + (n ? std::to_string(ints[0]) : "");
        }
        case 4: {
            const size_t t = index % tensors.size();
            // Starts from the fixture's shape, so a second reshape of the same tensor does not
            // build on the first.
            std::array<int64_t, 4> ne = shapes[t];
            const uint32_t dim = raw % 4;
            // The remainder keeps the new size within 0 to 2048, and 0 is possible. For example,
            // 4096 becomes 4096 % 2049 = 2047.
            ne[dim] = static_cast<int64_t>(pick_value(raw >> 2) % 2049);
            int64_t elements = 1;
            for (int64_t d : ne) elements *= d;
            // Skips shapes over 4194304 elements, which bounds the size of the reshaped tensor.
            // The empty string tells the caller to leave the step out of the recipe.
            if (elements > (int64_t{1} << 22)) return "";
            edit.reshape(tensors[t], ne);
            return tensors[t] + " ne[" + std::to_string(dim) + "]=" + std::to_string(ne[dim]);
        }
        case 5:
            edit.drop(tensors[index % tensors.size()]);
            return tensors[index % tensors.size()] + " dropped";
        default:
            // Yields zero or a negative number: raw 3 gives 0, and raw 2500 gives about -2.5.
            gguf_set_val_f32(g, key.c_str(), raw % 3 == 0 ? 0.0f : static_cast<float>(raw) * -1e-3f);
            return key + "=f32 value";
    }
}

// Raw libmtmd on the file: 0 loaded and encoded, 1 refused, 2 encoding failed.
[[noreturn]] void run_libmtmd(const char* path) {
    // libFuzzer's and the sanitizers' handlers would turn a fault into an exit.
    for (int fault : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGALRM}) signal(fault, SIG_DFL);
    // Turns a hang into a death by signal: SIGALRM has its default action again, so after 60
    // seconds it kills the child, and the parent treats that like a crash.
    alarm(60);
    if (!g_report) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
    }
    mtmd_context_params params = mtmd_context_params_default();
    params.use_gpu = false;
    params.print_timings = false;
    params.n_threads = 1;
    mtmd_context* ctx = mtmd_init_from_file(path, g_model, params);
    // _exit skips the exit handlers and static destructors inherited from the parent, so nothing
    // made here needs to be released.
    if (ctx == nullptr) _exit(1);
    std::vector<mtmd_bitmap*> media;
    std::string prompt;
    // Each supported medium adds one bitmap and one marker in the same order, because
    // mtmd_tokenize pairs them by position and refuses a differing count.
    if (mtmd_support_vision(ctx)) {
        std::vector<unsigned char> rgb(12 * 8 * 3, 0x80);
        media.push_back(mtmd_bitmap_init(12, 8, rgb.data()));
        prompt += mtmd_default_marker();
    }
    if (mtmd_support_audio(ctx)) {
        std::vector<float> samples(1600, 0.25f);
        media.push_back(mtmd_bitmap_init_from_audio(samples.size(), samples.data()));
        prompt += mtmd_default_marker();
    }
    prompt += " Hello";
    mtmd_input_chunks* chunks = mtmd_input_chunks_init();
    const mtmd_input_text text{prompt.c_str(), prompt.size(), true, true};
    const auto** bitmaps = const_cast<const mtmd_bitmap**>(media.data());
    if (mtmd_tokenize(ctx, chunks, &text, bitmaps, media.size()) != 0) _exit(2);
    for (size_t i = 0; i < mtmd_input_chunks_size(chunks); ++i) {
        const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks, i);
        if (mtmd_input_chunk_get_type(chunk) != MTMD_INPUT_CHUNK_TYPE_TEXT && mtmd_encode_chunk(ctx, chunk) != 0) {
            _exit(2);
        }
    }
    _exit(0);
}

void quiet(ggml_log_level, const char*, void*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_report = std::getenv("KAVIO_PROJCHECK_REPORT") != nullptr;
    setenv("GGML_NO_BACKTRACE", "1", 1);  // no debugger attached to every aborting child
    if (!g_report) {
        llama_log_set(quiet, nullptr);
        mtmd_log_set(quiet, nullptr);
    }
    llama_backend_init();
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 0;
    g_model = llama_model_load_from_file(fixture("oracle.gguf").c_str(), params);
    check(g_model != nullptr, "cannot load oracle.gguf");
    return 0;
}

// The first byte picks the fixture; up to four steps of six bytes follow: kind, index and a 32-bit
// value in host byte order. An input of 13 bytes thus holds steps at offsets 1 and 7. Leftover
// bytes are ignored, and a one-byte input tests the unedited fixture.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    kavio_test::GgufCopy edit(fixture(kFixtures[data[0] % 3]));
    check(edit.valid(), "cannot read a projector fixture");
    // Names and shapes are recorded before the first edit, so an index means the same key or
    // tensor in all steps, even after one was removed.
    const std::vector<std::string> keys = key_names(edit.keys());
    std::vector<std::string> tensors;
    std::vector<std::array<int64_t, 4>> shapes;
    for (int64_t i = 0; i < gguf_get_n_tensors(edit.keys()); ++i) {
        tensors.emplace_back(gguf_get_tensor_name(edit.keys(), i));
        const int64_t* ne = gguf_get_tensor_ne(edit.keys(), i);
        shapes.push_back({ne[0], ne[1], ne[2], ne[3]});
    }
    std::string recipe = kFixtures[data[0] % 3];
    for (size_t at = 1; at + 6 <= size && at < 1 + 6 * 4; at += 6) {
        uint32_t raw;
        std::memcpy(&raw, data + at + 2, sizeof(raw));
        const std::string step = apply(edit, keys, tensors, shapes, data[at], data[at + 1], raw);
        if (!step.empty()) recipe += "; " + step;
    }
    // Built once in the parent and overwritten for each input. The child reads the same name,
    // though its own pid differs.
    static const std::string path = scratch_path("projector.gguf");
    check(edit.write(path), "cannot write the edited projector");

    const kavio::llama_plugin::ProjectorFile facts = kavio::llama_plugin::inspect_projector_file(path.c_str());
    // A file that did not parse and has no malformed text counts as accepted, so a child that dies
    // on it is a finding.
    const bool refused = !facts.malformed.empty() || (facts.parsed && !facts.vision && !facts.audio);

    std::fflush(stderr);
    const pid_t child = fork();
    check(child >= 0, "fork failed");
    if (child == 0) run_libmtmd(path.c_str());
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(child, &status, 0);  // libFuzzer's timer interrupts it
    } while (waited < 0 && errno == EINTR);
    check(waited == child, "waitpid failed");
    // An ordinary exit, whether 0, 1 or 2, shows that libmtmd handled the file; only a signal
    // counts as death.
    const bool aborted = WIFSIGNALED(status);

    if (aborted && !refused) {
        std::fprintf(stderr, "fuzz_projector_check: libmtmd died of signal %d on a file the pre-check accepted: %s\n",
                     WTERMSIG(status), recipe.c_str());
        if (!g_report) std::abort();
    } else if (g_report && refused && !aborted) {
        // Exit 1 here means libmtmd refused the file too; exit 0 means it loaded and encoded it,
        // so the pre-check was stricter than libmtmd.
        std::fprintf(stderr, "fuzz_projector_check: over (exit %d): %s -- %s\n", WEXITSTATUS(status),
                     recipe.c_str(), facts.malformed.c_str());
    }
    return 0;
}
