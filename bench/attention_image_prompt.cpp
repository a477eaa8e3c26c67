// The image prompt of attention_bench (see attention_image_prompt.hpp).
#include "attention_image_prompt.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <mtmd-helper.h>
#include <mtmd.h>

#include "bench_support.hpp"

namespace kavio_bench {
namespace {

// Used both as the batch size handed to the mtmd helpers and as the lower limit of the context's
// own batch size in run_once.
constexpr int32_t kBatch = 512;
constexpr uint32_t kSyntheticSide = 256;  // the synthetic picture, in pixels a side
constexpr const char* kText = "Describe this picture in detail: every object, its colour and where it is.";

// One deleter with an overload per handle type, so the four aliases below can share it. unique_ptr
// does not call it for a null handle.
struct MtmdFree {
    void operator()(mtmd_context* c) const { mtmd_free(c); }
    void operator()(mtmd_bitmap* b) const { mtmd_bitmap_free(b); }
    void operator()(mtmd_input_chunks* c) const { mtmd_input_chunks_free(c); }
    void operator()(llama_context* c) const { llama_free(c); }
};
using Projector = std::unique_ptr<mtmd_context, MtmdFree>;
using Bitmap = std::unique_ptr<mtmd_bitmap, MtmdFree>;
using Chunks = std::unique_ptr<mtmd_input_chunks, MtmdFree>;
using Context = std::unique_ptr<llama_context, MtmdFree>;

// evaluate adds to the first two fields chunk by chunk, so a record has to start at zero for each
// repetition. decode_s is assigned once, by run_once.
struct ImageTiming {
    double encode_s = 0;  // the image encoder
    double prompt_s = 0;  // text tokens and image embeddings into the context
    double decode_s = 0;  // the decode steps after the prompt
};

// A picture with edges and colours in it: diagonal colour ramps and a grid.
Bitmap synthetic_image() {
    std::vector<unsigned char> rgb(static_cast<size_t>(kSyntheticSide) * kSyntheticSide * 3);
    for (uint32_t y = 0; y < kSyntheticSide; ++y) {
        for (uint32_t x = 0; x < kSyntheticSide; ++x) {
            // Rows are stored top to bottom, three bytes a pixel. Pixel x=33, y=65 starts at (65 *
            // 256 + 33) * 3 = 50019 and, being off the grid, gets 33, 65, 49.
            unsigned char* p = &rgb[(static_cast<size_t>(y) * kSyntheticSide + x) * 3];
            const bool grid = x % 32 == 0 || y % 32 == 0;
            // With a side of 256, x, y and (x + y) / 2 all stay within 0..255; a larger side would
            // make the casts wrap and break the ramps.
            p[0] = grid ? 0 : static_cast<unsigned char>(x);
            p[1] = grid ? 0 : static_cast<unsigned char>(y);
            p[2] = grid ? 0 : static_cast<unsigned char>((x + y) / 2);
        }
    }
    return Bitmap(mtmd_bitmap_init(kSyntheticSide, kSyntheticSide, rgb.data()));
}

// A null path selects the synthetic picture. A file that yields no bitmap gives an empty Bitmap,
// which make_prompt tests for.
Bitmap load_image(const mtmd_context* projector, const char* path) {
    if (path == nullptr) return synthetic_image();
    const mtmd_helper_bitmap_wrapper loaded =
        mtmd_helper_bitmap_init_from_file(projector, path, false, mtmd_helper_init_opt_default());
    // Only the bitmap gets an owner below, so a video context returned beside it has to be
    // released by hand.
    if (loaded.video_ctx != nullptr) mtmd_helper_video_free(loaded.video_ctx);  // not an image
    return Bitmap(loaded.bitmap);
}

// The setting's projector and its chunks of the prompt (the marker, then kText).
struct Prompt {
    // Declared before the chunks, so the chunks are destroyed first and the projector last.
    Projector projector;
    Chunks chunks;
};

bool make_prompt(llama_model* model, const ImagePromptOptions& o, llama_flash_attn_type fa, Prompt& out) {
    mtmd_context_params params = mtmd_context_params_default();
    params.use_gpu = false;
    params.print_timings = false;
    params.n_threads = o.threads;
    // The same value that run_once gives the language model's context. It is fixed when the
    // projector is loaded, which is why each setting needs a Prompt of its own.
    params.flash_attn_type = fa;
    out.projector.reset(mtmd_init_from_file(o.mmproj, model, params));
    if (!out.projector) {
        std::fprintf(stderr, "cannot load the projector %s\n", o.mmproj);
        return false;
    }
    const Bitmap image = load_image(out.projector.get(), o.image);
    if (!image) {
        std::fprintf(stderr, "cannot read the image %s\n", o.image);
        return false;
    }
    // The marker shows mtmd_tokenize where the image goes, and the number of markers must match
    // the number of bitmaps: one here. The string is a named local because input only points into
    // it.
    const std::string text = std::string(mtmd_default_marker()) + "\n" + kText;
    const mtmd_input_text input{text.c_str(), text.size(), true, true};
    const mtmd_bitmap* bitmaps[1] = {image.get()};
    out.chunks.reset(mtmd_input_chunks_init());
    const int32_t rc = mtmd_tokenize(out.projector.get(), out.chunks.get(), &input, bitmaps, 1);
    if (rc != 0) {
        std::fprintf(stderr, "mtmd_tokenize returned %d\n", rc);
        return false;
    }
    return true;
}

// Evaluates the prompt from position 0; the encoder's time goes to encode_s,
// the context's to prompt_s. Returns false when a step fails.
bool evaluate(mtmd_context* projector, llama_context* ctx, const mtmd_input_chunks* chunks, ImageTiming& t) {
    // The helpers write the next free position back through &n_past, so each chunk starts where
    // the one before ended, without assuming that an image takes one position per token.
    llama_pos n_past = 0;
    const size_t n = mtmd_input_chunks_size(chunks);
    for (size_t i = 0; i < n; ++i) {
        const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks, i);
        auto t0 = std::chrono::steady_clock::now();
        if (mtmd_input_chunk_get_type(chunk) == MTMD_INPUT_CHUNK_TYPE_TEXT) {
            if (mtmd_helper_eval_chunk_single(projector, ctx, chunk, n_past, 0, kBatch, i + 1 == n, &n_past) != 0) {
                return false;
            }
        } else {
            // The encoder leaves its embeddings in the projector, where mtmd_get_output_embd finds
            // them, so they must go into the context before another image chunk is encoded.
            if (mtmd_encode_chunk(projector, chunk) != 0) return false;
            t.encode_s += seconds_since(t0);
            // Restarting the clock keeps the encoding out of prompt_s: for an image chunk the sum
            // after the branch covers only the decoding of its embeddings.
            t0 = std::chrono::steady_clock::now();
            if (mtmd_helper_decode_image_chunk(projector, ctx, chunk, mtmd_get_output_embd(projector), n_past, 0,
                                               kBatch, &n_past, nullptr, nullptr) != 0) {
                return false;
            }
        }
        t.prompt_s += seconds_since(t0);
    }
    return true;
}

// Count single-token decode steps at the positions after the prompt.
bool decode_steps(llama_context* ctx, const std::vector<llama_token>& tokens, int count) {
    // Fixed tokens are fed instead of sampled ones, so both settings decode the same input. The
    // list wraps round and must not be empty: with 20 tokens, step 20 reuses token 0.
    for (int i = 0; i < count; ++i) {
        llama_token token = tokens[static_cast<size_t>(i) % tokens.size()];
        // llama_batch_get_one sets no positions; llama_decode continues after what the context has
        // cached, so the prompt must have been evaluated first.
        if (llama_decode(ctx, llama_batch_get_one(&token, 1)) != 0) return false;
    }
    return true;
}

// One repetition with one setting.
bool run_once(llama_model* model, Prompt& prompt, const ImagePromptOptions& o, llama_flash_attn_type fa,
              const std::vector<llama_token>& tokens, ImageTiming& t) {
    const auto n_tokens = static_cast<uint32_t>(mtmd_helper_get_n_tokens(prompt.chunks.get()));
    llama_context_params params = llama_context_default_params();
    // For a prompt of 700 tokens and 32 decode steps this is 748 positions, and the batch size
    // below becomes 700; a prompt of 300 tokens would keep the batch at 512.
    params.n_ctx = n_tokens + static_cast<uint32_t>(o.decode) + 16;
    // Some projectors need an image's embeddings in one batch.
    params.n_batch = std::max<uint32_t>(kBatch, n_tokens);
    params.n_ubatch = params.n_batch;
    params.n_threads = o.threads;
    params.n_threads_batch = o.threads;
    params.flash_attn_type = fa;
    params.no_perf = true;
    const Context ctx(llama_init_from_model(model, params));
    if (!ctx) return false;
    // Warm-up: the first graphs of a context are planned and allocated once.
    ImageTiming warm;
    // The timings go to a throwaway record, as evaluate would otherwise add them to t. The single
    // decode step warms up the one-token graph as well.
    if (!evaluate(prompt.projector.get(), ctx.get(), prompt.chunks.get(), warm) ||
        !decode_steps(ctx.get(), tokens, 1)) {
        return false;
    }
    // The timed pass starts at position 0 again, so the warm-up's cached positions have to go
    // first.
    llama_memory_clear(llama_get_memory(ctx.get()), true);
    if (!evaluate(prompt.projector.get(), ctx.get(), prompt.chunks.get(), t)) return false;
    const auto t0 = std::chrono::steady_clock::now();
    if (!decode_steps(ctx.get(), tokens, o.decode)) return false;
    t.decode_s = seconds_since(t0);
    return true;
}

}  // namespace

bool run_image_prompt(llama_model* model, const ImagePromptOptions& o) {
    mtmd_helper_log_set(errors_only, nullptr);
    // [setting] with setting 0 = on, 1 = off.
    const llama_flash_attn_type settings[2] = {LLAMA_FLASH_ATTN_TYPE_ENABLED, LLAMA_FLASH_ATTN_TYPE_DISABLED};
    Prompt prompts[2];
    for (int s = 0; s < 2; ++s) {
        // Both projectors are loaded and both prompts tokenized before the first repetition, so no
        // loading falls between timings; both stay in memory until the function returns.
        if (!make_prompt(model, o, settings[s], prompts[s])) return false;
    }
    const llama_vocab* vocab = llama_model_get_vocab(model);
    std::vector<llama_token> tokens(256);
    const int32_t n = llama_tokenize(vocab, kText, static_cast<int32_t>(std::char_traits<char>::length(kText)),
                                     tokens.data(), static_cast<int32_t>(tokens.size()), false, false);
    // llama_tokenize returns a negative count when the buffer is too small, so this catches
    // overflow as well as an empty result.
    if (n <= 0) {
        std::fprintf(stderr, "cannot tokenize the decode text\n");
        return false;
    }
    // Drops the unused tail, so that decode_steps wraps round over real tokens only.
    tokens.resize(static_cast<size_t>(n));

    std::vector<double> encode_s[2], prompt_s[2], decode_s[2];
    for (int run = 0; run < o.runs; ++run) {
        for (int k = 0; k < 2; ++k) {
            // Run 0 goes on, off; run 1 goes off, on.
            const int s = (run + k) % 2;  // alternate which setting goes first
            ImageTiming t;
            if (!run_once(model, prompts[s], o, settings[s], tokens, t)) {
                std::fprintf(stderr, "image prompt run %d with flash attention %s failed\n", run,
                             s == 0 ? "on" : "off");
                return false;
            }
            encode_s[s].push_back(t.encode_s);
            prompt_s[s].push_back(t.prompt_s);
            decode_s[s].push_back(t.decode_s);
        }
    }

    // Both settings tokenize the same text and image, so the counts are taken from the first
    // prompt alone.
    const mtmd_input_chunks* chunks = prompts[0].chunks.get();
    size_t image_tokens = 0;
    for (size_t i = 0; i < mtmd_input_chunks_size(chunks); ++i) {
        const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks, i);
        if (mtmd_input_chunk_get_type(chunk) != MTMD_INPUT_CHUNK_TYPE_TEXT) {
            image_tokens += mtmd_input_chunk_get_n_tokens(chunk);
        }
    }
    std::printf("image prompt: %s, %zu prompt tokens (%zu from the image), %d threads, median of %d runs\n",
                o.image != nullptr ? o.image : "synthetic 256x256 picture",
                mtmd_helper_get_n_tokens(chunks), image_tokens, o.threads, o.runs);
    std::printf("%-14s | %14s %14s\n", "", "FA on", "FA off");
    std::printf("%-14s | %11.1f ms %11.1f ms\n", "image encode", 1e3 * median(encode_s[0]),
                1e3 * median(encode_s[1]));
    std::printf("%-14s | %11.1f ms %11.1f ms\n", "prompt eval", 1e3 * median(prompt_s[0]),
                1e3 * median(prompt_s[1]));
    // decode_s holds the seconds of all steps together: 32 steps with a median of 4 s print as 8.0
    // t/s.
    std::printf("%-14s | %10.1f t/s %10.1f t/s\n", "decode", o.decode / median(decode_s[0]),
                o.decode / median(decode_s[1]));
    return true;
}

}  // namespace kavio_bench
