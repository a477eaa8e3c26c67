// kavio_fixture_vlm_check: runs the multimodal projector fixtures with libmtmd
// on the CPU, next to oracle.gguf, and checks what vlm_fixtures.hpp promises:
// which encoders each file has, how many embeddings an image or an audio clip
// becomes, that the embeddings are finite, and that a prompt "<media> Hello"
// still continues along the oracle chain.
//
//   kavio_fixture_vlm_check <fixture dir>

#include "check_util.hpp"
#include "oracle_chain.hpp"
#include "vlm_fixtures.hpp"

#include <gguf.h>
#include <llama.h>
#include <mtmd-helper.h>
#include <mtmd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fx = kavio::fixtures;
namespace vlm = kavio::fixtures::vlm;
namespace fs = std::filesystem;

using kavio::fixtures::check::g_failures;

// Forwards error messages to stderr and drops the other levels. main installs it for both llama
// and the mtmd helper, so a normal run prints little beyond the timings and failed checks.
void quiet_log(ggml_log_level level, const char* text, void*) {
    if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

// One deleter with an overload per handle type, so the three unique_ptr aliases below can share
// it. unique_ptr skips the deleter for a null handle, so a failed init needs no special case.
struct MtmdFree {
    void operator()(mtmd_context* c) const { mtmd_free(c); }
    void operator()(mtmd_bitmap* b) const { mtmd_bitmap_free(b); }
    void operator()(mtmd_input_chunks* c) const { mtmd_input_chunks_free(c); }
};
using Mtmd = std::unique_ptr<mtmd_context, MtmdFree>;
using Bitmap = std::unique_ptr<mtmd_bitmap, MtmdFree>;
using Chunks = std::unique_ptr<mtmd_input_chunks, MtmdFree>;

// Returns null when libmtmd refuses the file. main counts that as a failure for three of the
// fixtures and as the expected result for kNoneFile. The model is passed in because the projector
// is loaded against it, and it has to stay alive as long as the returned context.
Mtmd open_mmproj(const std::string& path, const llama_model* model) {
    mtmd_context_params p = mtmd_context_params_default();
    p.use_gpu = false;
    p.print_timings = false;
    p.n_threads = 2;
    return Mtmd(mtmd_init_from_file(path.c_str(), model, p));
}

// The has-encoder flags as a caller reads them without libmtmd; -1: key absent.
struct Flags {
    // Three states: 1 for true, 0 for false, -1 for no usable value. Since -1 equals neither 0 nor
    // 1, a missing key fails main's comparison instead of passing as "no encoder".
    int vision = -1;
    int audio = -1;
};

// Reads the two keys through the gguf API alone, so it also works on the file that libmtmd
// refuses. A file that cannot be opened gives -1 for both flags.
Flags read_flags(const std::string& path) {
    Flags f;
    gguf_init_params gp{};
    // Only the metadata is wanted, so no tensor data is loaded. The zeroed params also leave the
    // ggml context pointer null, so the gguf context is the one thing to free.
    gp.no_alloc = true;
    gguf_context* g = gguf_init_from_file(path.c_str(), gp);
    if (g == nullptr) return f;
    const auto get = [g](const char* key) {
        const std::int64_t id = gguf_find_key(g, key);
        // The tests run in this order because gguf aborts on a negative id and on reading a value
        // as the wrong type. A key that exists but is not a bool therefore also gives -1.
        return id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_BOOL ? -1 : gguf_get_val_bool(g, id) ? 1 : 0;
    };
    f.vision = get(vlm::kHasVisionKey);
    f.audio = get(vlm::kHasAudioKey);
    gguf_free(g);
    return f;
}

// A deterministic RGB test pattern.
Bitmap make_image(std::uint32_t nx, std::uint32_t ny) {
    // The cast comes first so that the product is computed in size_t rather than in 32 bits.
    std::vector<unsigned char> rgb(static_cast<std::size_t>(nx) * ny * 3);
    // Works on the byte index, with i / 3 as the pixel number, so the channels differ. Pixel 0 is
    // 0, 37, 74 and pixel 1 is 122, 159, 196; larger sums wrap at 256, as for byte 7, where 281
    // becomes 25.
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>((i * 37 + i / 3 * 11) & 0xFF);
    return Bitmap(mtmd_bitmap_init(nx, ny, rgb.data()));
}

// A 440 Hz sine at half amplitude, starting at phase zero. Even the shortest clip in check_audio
// is not silent: its two samples are 0 and about 0.086. Silence would work against
// check_embeddings, which wants more than half of the values to be nonzero.
std::vector<float> tone(std::size_t n_samples) {
    std::vector<float> pcm(n_samples);
    for (std::size_t i = 0; i < n_samples; ++i) {
        pcm[i] = 0.5f * static_cast<float>(std::sin(6.283185307179586 * 440.0 * static_cast<double>(i) / vlm::kAudioSampleRate));
    }
    return pcm;
}

// The bitmap carries no sample rate, so the samples must already be at the projector's rate, which
// is what tone() generates.
Bitmap make_audio(std::size_t n_samples) {
    const std::vector<float> pcm = tone(n_samples);
    return Bitmap(mtmd_bitmap_init_from_audio(pcm.size(), pcm.data()));
}

// Owns the oracle model, its context and a greedy sampler, and is shared by the checks of all
// projector files. The constructor reports failure through ok(), not by throwing, so test ok()
// before using ctx(), vocab() or reset(). Copying is disabled because two copies would free the
// same raw pointers.
class Oracle {
public:
    explicit Oracle(const std::string& path) {
        llama_model_params mp = llama_model_default_params();
        mp.n_gpu_layers = 0;
        model_ = llama_model_load_from_file(path.c_str(), mp);
        if (model_ == nullptr) return;
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = 1024;
        // check_continuation passes 512 as its batch size to the mtmd helper, and a batch larger
        // than n_batch is not accepted by llama_decode. Change the two together.
        cp.n_batch = 512;
        cp.n_ubatch = 512;
        cp.n_threads = 2;
        cp.n_threads_batch = 2;
        ctx_ = llama_init_from_model(model_, cp);
        greedy_ = llama_sampler_init_greedy();
    }
    // Also runs after a constructor that returned early, hence the null tests. The context goes
    // before the model because it refers to it.
    ~Oracle() {
        if (greedy_) llama_sampler_free(greedy_);
        if (ctx_) llama_free(ctx_);
        if (model_) llama_model_free(model_);
    }
    Oracle(const Oracle&) = delete;
    Oracle& operator=(const Oracle&) = delete;

    bool ok() const { return model_ != nullptr && ctx_ != nullptr; }
    const llama_model* model() const { return model_; }
    llama_context* ctx() { return ctx_; }
    const llama_vocab* vocab() const { return llama_model_get_vocab(model_); }

    // Empties the KV memory so that the next prompt can start at position 0. Without it, the
    // tokens of the previous prompt would still occupy those positions.
    void reset() { llama_memory_clear(llama_get_memory(ctx_), true); }

    // Greedy continuation of what is in the context (the logits of its last
    // token available).
    std::vector<llama_token> continue_greedy(int n) {
        std::vector<llama_token> out;
        for (int i = 0; i < n; ++i) {
            llama_token t = llama_sampler_sample(greedy_, ctx_, -1);
            out.push_back(t);
            // The batch only points at t, so t has to live until the decode returns. It carries no
            // positions, so llama continues from the end of the context.
            if (llama_decode(ctx_, llama_batch_get_one(&t, 1)) != 0) break;
        }
        return out;
    }

private:
    llama_model* model_ = nullptr;
    llama_context* ctx_ = nullptr;
    llama_sampler* greedy_ = nullptr;
};

struct ChunkSummary {
    std::size_t n_text = 0;   // text tokens, all chunks
    std::size_t n_image = 0;  // image embeddings
    std::size_t n_audio = 0;  // audio embeddings
    std::size_t n_media_chunks = 0;
    // Stays -1, which is no valid token id, when the prompt has no text tokens.
    llama_token last_text = -1;
};

// Adds up the chunks that mtmd_tokenize made from one prompt. For media chunks the token count is
// the number of embeddings. last_text is the last text token seen, even if a media chunk follows
// it.
ChunkSummary summarize(const mtmd_input_chunks* chunks) {
    ChunkSummary s;
    for (std::size_t i = 0; i < mtmd_input_chunks_size(chunks); ++i) {
        const mtmd_input_chunk* c = mtmd_input_chunks_get(chunks, i);
        const std::size_t n = mtmd_input_chunk_get_n_tokens(c);
        switch (mtmd_input_chunk_get_type(c)) {
        case MTMD_INPUT_CHUNK_TYPE_TEXT: {
            std::size_t nt = 0;
            const llama_token* t = mtmd_input_chunk_get_tokens_text(c, &nt);
            s.n_text += nt;
            // An empty text chunk must not index t[-1], and it leaves the earlier last_text in
            // place.
            if (nt > 0) s.last_text = t[nt - 1];
            break;
        }
        case MTMD_INPUT_CHUNK_TYPE_IMAGE:
            s.n_image += n;
            ++s.n_media_chunks;
            break;
        case MTMD_INPUT_CHUNK_TYPE_AUDIO:
            s.n_audio += n;
            ++s.n_media_chunks;
            break;
        default:
            break;
        }
    }
    return s;
}

// Tokenizes `prompt` (markers included) with `bitmaps`; null on failure.
Chunks tokenize(mtmd_context* mctx, const std::string& prompt, const std::vector<const mtmd_bitmap*>& bitmaps) {
    Chunks chunks(mtmd_input_chunks_init());
    // The two flags are add_special and parse_special. The first puts the BOS in front, which is
    // the extra 1 in the callers' text counts. There must be one bitmap per marker, in the same
    // order, or tokenizing fails.
    mtmd_input_text text{prompt.c_str(), prompt.size(), true, true};
    const std::int32_t rc = mtmd_tokenize(mctx, chunks.get(), &text, bitmaps.data(), bitmaps.size());
    if (rc != 0) {
        std::fprintf(stderr, "mtmd_tokenize returned %d\n", rc);
        return nullptr;
    }
    return chunks;
}

// Encodes every media chunk on its own and checks the embeddings are finite
// and not all zero.
void check_embeddings(mtmd_context* mctx, const mtmd_input_chunks* chunks, const char* what) {
    for (std::size_t i = 0; i < mtmd_input_chunks_size(chunks); ++i) {
        const mtmd_input_chunk* c = mtmd_input_chunks_get(chunks, i);
        if (mtmd_input_chunk_get_type(c) == MTMD_INPUT_CHUNK_TYPE_TEXT) continue;
        CHECK(mtmd_encode_chunk(mctx, c) == 0, "%s: encode failed", what);
        // The buffer belongs to the context and is replaced by the next encode, so it is examined
        // before the loop moves on.
        const float* e = mtmd_get_output_embd(mctx);
        const std::size_t n = mtmd_input_chunk_get_n_tokens(c) * vlm::kProjectionWidth;
        std::size_t finite = 0, nonzero = 0;
        // With a null pointer the loop does not run and the check below reports the failure. Both
        // counters are needed: NaN compares unequal to zero, so it would count as nonzero.
        for (std::size_t k = 0; e != nullptr && k < n; ++k) {
            finite += std::isfinite(e[k]) ? 1 : 0;
            nonzero += e[k] != 0.0f ? 1 : 0;
        }
        CHECK(e != nullptr && finite == n && nonzero > n / 2, "%s: %zu of %zu values finite, %zu nonzero", what, finite,
              n, nonzero);
    }
}

// Evaluates the chunks into a fresh context and checks that greedy decoding
// continues along the chain after "Hello".
void check_continuation(Oracle& oracle, mtmd_context* mctx, const mtmd_input_chunks* chunks, const char* what) {
    oracle.reset();
    llama_pos n_past = 0;
    // Starts at position 0 of sequence 0, which is why the reset comes first. The true asks for
    // logits on the last token, and continue_greedy samples from those.
    const std::int32_t rc = mtmd_helper_eval_chunks(mctx, oracle.ctx(), chunks, 0, 0, 512, true, &n_past);
    CHECK(rc == 0, "%s: mtmd_helper_eval_chunks returned %d", what, rc);
    if (rc != 0) return;
    // Each token or embedding takes one position here, so the final position must equal the total
    // token count.
    CHECK(static_cast<std::size_t>(n_past) == mtmd_helper_get_n_tokens(chunks), "%s: n_past %d, %zu tokens", what,
          n_past, mtmd_helper_get_n_tokens(chunks));
    const std::vector<llama_token> got = oracle.continue_greedy(4);
    for (std::size_t i = 0; i < got.size(); ++i) {
        // The prompt already ends on the chain's start, so the comparison is shifted by one: the
        // first generated token is compared with kChain[1], the fourth with kChain[4].
        CHECK(got[i] == fx::kChain[i + 1].id, "%s: generated token %zu is %d, expected %d", what, i, got[i],
              fx::kChain[i + 1].id);
    }
}

// Gives the expected length of a piece of text from the vocabulary itself, so the checks need no
// hard-coded count for " Hello". Special tokens are parsed as in tokenize(), to keep the two
// counts comparable.
std::size_t text_tokens(const llama_vocab* vocab, const std::string& text, bool add_special) {
    // Text gives at most about one token per byte, and the 8 spare slots leave room for special
    // tokens. A negative result, which means the buffer was too small, is turned into 0.
    std::vector<llama_token> out(text.size() + 8);
    const int n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), out.data(),
                                 static_cast<std::int32_t>(out.size()), add_special, true);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

void check_images(Oracle& oracle, mtmd_context* mctx, const char* file) {
    const std::string marker = mtmd_default_marker();
    const std::size_t hello = text_tokens(oracle.vocab(), " Hello", false);
    // Square, landscape, 1x1 and very thin images all become kImageTokens.
    const std::uint32_t sizes[][2] = {{16, 16}, {100, 60}, {1, 1}, {3, 200}, {32, 32}};
    // Token counts and embeddings are checked for each size, but the oracle is run just once in
    // this loop, on the first image that tokenizes.
    bool evaluated = false;
    for (const auto& sz : sizes) {
        char what[96];
        std::snprintf(what, sizeof(what), "%s, %ux%u image", file, sz[0], sz[1]);
        Bitmap image = make_image(sz[0], sz[1]);
        Chunks chunks = tokenize(mctx, marker + " Hello", {image.get()});
        CHECK(chunks != nullptr, "%s: tokenize failed", what);
        if (!chunks) continue;
        const ChunkSummary s = summarize(chunks.get());
        CHECK(s.n_media_chunks == 1 && s.n_image == static_cast<std::size_t>(vlm::kImageTokens) && s.n_audio == 0,
              "%s: %zu media chunks, %zu image tokens", what, s.n_media_chunks, s.n_image);
        // BOS, the image, " Hello": no text around the image.
        CHECK(s.n_text == 1 + hello, "%s: %zu text tokens", what, s.n_text);
        CHECK(s.last_text == fx::kChainStartId, "%s: prompt ends in token %d", what, s.last_text);
        check_embeddings(mctx, chunks.get(), what);
        if (!evaluated) {
            check_continuation(oracle, mctx, chunks.get(), what);
            evaluated = true;
        }
    }
    // Two images in one prompt.
    Bitmap a = make_image(16, 16), b = make_image(100, 60);
    // Two adjacent markers with no text between them must give 2 * 16 = 32 embeddings.
    Chunks chunks = tokenize(mctx, marker + marker + " Hello", {a.get(), b.get()});
    CHECK(chunks && summarize(chunks.get()).n_image == 2u * vlm::kImageTokens, "%s: two images", file);
    if (chunks) check_continuation(oracle, mctx, chunks.get(), file);
}

// Follows the same pattern as check_images, but the expected embedding count depends on the clip
// length and the clip is wrapped in marker text.
void check_audio(Oracle& oracle, mtmd_context* mctx, const char* file) {
    const std::string marker = mtmd_default_marker();
    const std::size_t hello = text_tokens(oracle.vocab(), " Hello", false);
    CHECK(mtmd_get_audio_sample_rate(mctx) == vlm::kAudioSampleRate, "%s: sample rate %d", file,
          mtmd_get_audio_sample_rate(mctx));
    // (libmtmd aborts on a clip of a single sample, so 2 is the shortest.)
    const std::size_t lengths[] = {static_cast<std::size_t>(vlm::kAudioSampleRate), vlm::kAudioSampleRate / 2, 2, 641};
    bool evaluated = false;
    for (std::size_t n : lengths) {
        char what[96];
        std::snprintf(what, sizeof(what), "%s, %zu samples", file, n);
        Bitmap audio = make_audio(n);
        Chunks chunks = tokenize(mctx, marker + " Hello", {audio.get()});
        CHECK(chunks != nullptr, "%s: tokenize failed", what);
        if (!chunks) continue;
        const ChunkSummary s = summarize(chunks.get());
        CHECK(s.n_media_chunks == 1 && s.n_audio == static_cast<std::size_t>(vlm::audio_tokens(n)) && s.n_image == 0,
              "%s: %zu media chunks, %zu audio tokens", what, s.n_media_chunks, s.n_audio);
        // BOS, then the marker text on both sides of the clip, then " Hello".
        CHECK(s.n_text == 1 + vlm::kAudioMarkerTokens + hello, "%s: %zu text tokens", what, s.n_text);
        CHECK(s.last_text == fx::kChainStartId, "%s: prompt ends in token %d", what, s.last_text);
        check_embeddings(mctx, chunks.get(), what);
        if (!evaluated) {
            check_continuation(oracle, mctx, chunks.get(), what);
            evaluated = true;
        }
    }
    CHECK(vlm::audio_tokens(vlm::kAudioSampleRate) == vlm::kAudioTokensPerSecond, "tokens per second");
}

// Little-endian writers for the BMP and WAV files.
void put16(std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

bool write_file(const fs::path& path, const std::string& bytes) {
    // Binary mode keeps newline bytes in the media data from being translated on platforms that do
    // so.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state, so this single test covers opening as
    // well as writing.
    return static_cast<bool>(out);
}

// A 24-bit uncompressed BMP of width x height.
std::string bmp(int width, int height) {
    // BMP rows are padded to a multiple of 4 bytes. A width of 20 needs 60 bytes and no padding; a
    // width of 10 would need 30 and be padded to 32.
    const int row = (width * 3 + 3) / 4 * 4;
    std::string s = "BM";
    // The 54 is the 14-byte file header plus the 40-byte info header, and it is also the offset of
    // the pixels written below. A 20x12 image is 54 + 60 * 12 = 774 bytes.
    put32(s, 54 + row * height);
    put32(s, 0);
    put32(s, 54);
    put32(s, 40);
    put32(s, width);
    put32(s, height);
    put16(s, 1);
    put16(s, 24);
    put32(s, 0);
    put32(s, row * height);
    put32(s, 2835);
    put32(s, 2835);
    put32(s, 0);
    put32(s, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // BMP stores blue, green, red, so blue grows with x, green grows with y and red is
            // constant. With a positive height the first row written is the bottom one.
            s += static_cast<char>(x * 8);
            s += static_cast<char>(y * 8);
            s += static_cast<char>(128);
        }
        s.append(static_cast<std::size_t>(row - width * 3), '\0');
    }
    return s;
}

// A 16-bit mono PCM WAV of the test tone.
std::string wav(std::size_t n_samples, std::uint32_t rate) {
    std::string s = "RIFF";
    // The RIFF size leaves out its own 8-byte prefix: 36 bytes of remaining header plus the data.
    // For 8000 samples that is 16036, in a file of 16044 bytes.
    put32(s, static_cast<std::uint32_t>(36 + n_samples * 2));
    s += "WAVEfmt ";
    put32(s, 16);
    // Format 1 is PCM, followed by one channel. The later fields must agree with this: 2 bytes per
    // sample frame, 16 bits per sample and rate * 2 bytes per second.
    put16(s, 1);
    put16(s, 1);
    put32(s, rate);
    put32(s, rate * 2);
    put16(s, 2);
    put16(s, 16);
    s += "data";
    put32(s, static_cast<std::uint32_t>(n_samples * 2));
    const std::vector<float> pcm = tone(n_samples);
    // Goes through int16_t because converting a negative float straight to an unsigned type is
    // undefined. A value of -0.5 becomes -16383 and is stored as 0xC001. The tone peaks at 0.5, so
    // the scaled value stays in range.
    for (float v : pcm) put16(s, static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 32767.0f)));
    return s;
}

// Images and audio read from files by libmtmd's helper.
void check_files(mtmd_context* mctx, const fs::path& tmp) {
    const std::string marker = mtmd_default_marker();
    const fs::path image_path = tmp / "image.bmp";
    const fs::path audio_path = tmp / "audio.wav";
    if (!write_file(image_path, bmp(20, 12)) || !write_file(audio_path, wav(vlm::kAudioSampleRate / 2, vlm::kAudioSampleRate))) {
        CHECK(false, "cannot write test media to %s", tmp.c_str());
        return;
    }
    mtmd_helper_bitmap_wrapper img = mtmd_helper_bitmap_init_from_file(mctx, image_path.c_str(), false, mtmd_helper_init_opt_default());
    mtmd_helper_bitmap_wrapper aud = mtmd_helper_bitmap_init_from_file(mctx, audio_path.c_str(), false, mtmd_helper_init_opt_default());
    // Takes ownership of the raw bitmaps at once, so they are released on each return below.
    Bitmap image(img.bitmap), audio(aud.bitmap);
    CHECK(image && !mtmd_bitmap_is_audio(image.get()) && mtmd_bitmap_get_nx(image.get()) == 20 &&
              mtmd_bitmap_get_ny(image.get()) == 12,
          "BMP file not read as a 20x12 image");
    // For audio, nx is the number of samples. The file is written at the projector's own rate, so
    // the count should come back unchanged as 8000.
    CHECK(audio && mtmd_bitmap_is_audio(audio.get()) && mtmd_bitmap_get_nx(audio.get()) == vlm::kAudioSampleRate / 2,
          "WAV file not read as %d samples of audio", vlm::kAudioSampleRate / 2);
    if (!image || !audio) return;
    Chunks chunks = tokenize(mctx, marker + marker + " Hello", {image.get(), audio.get()});
    CHECK(chunks != nullptr, "files: tokenize failed");
    if (!chunks) return;
    const ChunkSummary s = summarize(chunks.get());
    // 16 embeddings for the image and 13 for the half second of audio.
    CHECK(s.n_image == static_cast<std::size_t>(vlm::kImageTokens) &&
              s.n_audio == static_cast<std::size_t>(vlm::audio_tokens(vlm::kAudioSampleRate / 2)),
          "files: %zu image and %zu audio tokens", s.n_image, s.n_audio);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

// Exits with 2 on wrong usage, 1 if the oracle cannot be loaded or a check failed, and 0
// otherwise. A failed check is counted and the run goes on, so one run can report several
// problems; code that needs the failed result skips ahead by itself.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kavio_fixture_vlm_check <fixture dir>\n");
        return 2;
    }
    const fs::path dir = argv[1];
    llama_log_set(quiet_log, nullptr);
    // The mtmd helper has a logger of its own, so setting llama's is not enough.
    mtmd_helper_log_set(quiet_log, nullptr);
    llama_backend_init();
    {
        // Lives in an inner block so that the model and context are freed before
        // llama_backend_free. It is also declared outside the loop, so it outlives each projector
        // context that was opened with its model.
        Oracle oracle((dir / "oracle.gguf").string());
        CHECK(oracle.ok(), "cannot load oracle.gguf");
        if (!oracle.ok()) return 1;

        // One row per fixture. The two flags give the expected metadata keys and the expected
        // libmtmd capabilities, and they select which checks run.
        struct Expect {
            const char* file;
            bool vision;
            bool audio;
        };
        const Expect files[] = {
            {vlm::kVisionFile, true, false},
            {vlm::kAudioFile, false, true},
            {vlm::kBothFile, true, true},
            {vlm::kNoneFile, false, false},
        };
        for (const Expect& e : files) {
            const std::string path = (dir / e.file).string();
            const Flags flags = read_flags(path);
            CHECK(flags.vision == (e.vision ? 1 : 0) && flags.audio == (e.audio ? 1 : 0),
                  "%s: has-encoder keys %d/%d", e.file, flags.vision, flags.audio);

            const auto t0 = std::chrono::steady_clock::now();
            Mtmd mctx = open_mmproj(path, oracle.model());
            const double load_s = seconds_since(t0);
            // For the file without encoders, being refused is the passing result, and there is
            // nothing further to run.
            if (!e.vision && !e.audio) {
                CHECK(mctx == nullptr, "%s: libmtmd accepted a projector without encoders", e.file);
                continue;
            }
            CHECK(mctx != nullptr, "%s: mtmd_init_from_file failed", e.file);
            if (!mctx) continue;
            std::printf("%s: loaded in %.3f s\n", e.file, load_s);
            // Compares what libmtmd actually loaded with the table, separately from the metadata
            // keys read above.
            CHECK(mtmd_support_vision(mctx.get()) == e.vision && mtmd_support_audio(mctx.get()) == e.audio,
                  "%s: support vision %d, audio %d", e.file, mtmd_support_vision(mctx.get()), mtmd_support_audio(mctx.get()));
            const auto t1 = std::chrono::steady_clock::now();
            if (e.vision) check_images(oracle, mctx.get(), e.file);
            if (e.audio) check_audio(oracle, mctx.get(), e.file);
            if (e.vision && e.audio) {
                // An image and an audio clip in one prompt.
                Bitmap image = make_image(100, 60), audio = make_audio(vlm::kAudioSampleRate);
                const std::string marker = mtmd_default_marker();
                // Bitmaps are matched to markers in order, so the image comes first. The expected
                // counts are 16 image and 25 audio embeddings, with text between the two media
                // chunks.
                Chunks chunks = tokenize(mctx.get(), marker + " and " + marker + " Hello", {image.get(), audio.get()});
                CHECK(chunks != nullptr, "%s: mixed prompt does not tokenize", e.file);
                if (chunks) {
                    const ChunkSummary s = summarize(chunks.get());
                    CHECK(s.n_media_chunks == 2 && s.n_image == static_cast<std::size_t>(vlm::kImageTokens) &&
                              s.n_audio == static_cast<std::size_t>(vlm::kAudioTokensPerSecond),
                          "%s: mixed prompt has %zu image and %zu audio tokens", e.file, s.n_image, s.n_audio);
                    check_continuation(oracle, mctx.get(), chunks.get(), e.file);
                }
                std::error_code ec;
                // The process id in the name keeps runs at the same time from sharing a directory.
                const fs::path tmp = fs::temp_directory_path() / ("kavio_vlm_check_" + std::to_string(::getpid()));
                // The error_code overload does not throw. If the directory cannot be made,
                // check_files reports it when its writes fail.
                fs::create_directories(tmp, ec);
                check_files(mctx.get(), tmp);
                fs::remove_all(tmp, ec);
            }
            std::printf("%s: checks ran in %.3f s\n", e.file, seconds_since(t1));
        }
    }
    llama_backend_free();
    if (g_failures != 0) {
        std::fprintf(stderr, "%d check(s) failed\n", g_failures);
        return 1;
    }
    std::printf("all multimodal fixture checks passed\n");
    return 0;
}
