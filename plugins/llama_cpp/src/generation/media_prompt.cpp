/*
 * Tokenizes a multimodal prompt with libmtmd into one or more chunk lists, kept in prompt order
 * with their token and position totals. The text and every media file are checked before the first
 * medium is decoded. The prompt is then cut after markers, and each piece is tokenized with just
 * the media it needs, whose bitmaps are freed before the next piece. The n-th marker takes the
 * n-th entry of media, so both must already be in the same order.
 */
#include "generation/media_prompt.hpp"

#include <mtmd-helper.h>

#include "checks/media_header.hpp"
#include "generation/text_tokens.hpp"
#include "kavio/kavio.h"
#include "kavio/logging.hpp"

namespace kavio::llama_plugin {
namespace {

struct BitmapDeleter {
    void operator()(mtmd_bitmap* bitmap) const noexcept {
        if (bitmap != nullptr) mtmd_bitmap_free(bitmap);
    }
};
using BitmapPtr = std::unique_ptr<mtmd_bitmap, BitmapDeleter>;

// Decodes one medium with libmtmd's helper.
int32_t decode(mtmd_context* projector, const Medium& medium, BitmapPtr& out) {
    mtmd_helper_bitmap_wrapper loaded =
        mtmd_helper_bitmap_init_from_file(projector, medium.path, false, mtmd_helper_init_opt_default());
    // Owned from here on, so each return below frees the bitmap.
    BitmapPtr bitmap(loaded.bitmap);
    if (loaded.video_ctx != nullptr) {
        mtmd_helper_video_free(loaded.video_ctx);
        if (bitmap) return KAVIO_ERROR_NOT_SUPPORTED;
    }
    if (!bitmap || mtmd_bitmap_is_audio(bitmap.get()) != (medium.kind == MediaKind::Audio)) {
        return media_format_failure(medium.kind);
    }
    // libmtmd aborts the process on a clip of fewer than two samples.
    if (medium.kind == MediaKind::Audio && mtmd_bitmap_get_n_bytes(bitmap.get()) < 2 * sizeof(float)) {
        return media_format_failure(medium.kind);
    }
    out = std::move(bitmap);
    return KAVIO_OK;
}

}  // namespace

int32_t tokenize_media_prompt(mtmd_context* projector, const llama_vocab* vocab, const std::string& prompt,
                              const std::string& marker, const std::vector<Medium>& media, MediaPrompt& out) {
    out = MediaPrompt{};
    // libmtmd tokenizes the text with llama.cpp, which throws on these.
    if (const size_t at = beyond_unicode_at(prompt); at != std::string::npos) {
        KAVIO_ERROR("llama_cpp VLM: the prompt holds a character beyond U+10FFFF at byte {}, which is not "
                    "Unicode; llama.cpp cannot tokenize it", at);
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    bool images = false;
    for (const Medium& medium : media) {
        if (const int32_t status = check_media_file(medium.path, medium.kind); status != KAVIO_OK) return status;
        images = images || medium.kind == MediaKind::Image;
    }
    // Used when a list with several media fails, where the failing one is unknown; a single image
    // among them selects the image code.
    const int32_t text_failure = images ? KAVIO_ERROR_UNSUPPORTED_IMAGE_FORMAT : KAVIO_ERROR_UNSUPPORTED_AUDIO_FORMAT;
    // A vocabulary that adds an end token would put it after the first list, in the middle of the
    // prompt, so everything then goes into one list. Otherwise each list holds one medium.
    const size_t per_list = llama_vocab_get_add_eos(vocab) ? media.size() : 1;

    size_t start = 0;  // of the next list's text
    size_t next = 0;   // the next list's first medium
    for (bool last = false; !last;) {
        // A list ends after its media's markers; the last one takes the rest.
        size_t end = start;
        size_t count = 0;
        // With one medium per list and two media, "a M b M c" (M the marker) is cut into "a M" and
        // " b M c". Without media, count stays 0 and the whole prompt forms a single text list.
        for (; count < per_list && next + count < media.size(); ++count) {
            end = prompt.find(marker, end);
            if (end == std::string::npos) return KAVIO_ERROR_INVALID_ARGUMENT;
            end += marker.size();
        }
        last = next + count == media.size();
        if (last) end = prompt.size();

        std::vector<BitmapPtr> bitmaps(count);
        std::vector<const mtmd_bitmap*> decoded(count);
        for (size_t i = 0; i < count; ++i) {
            if (const int32_t status = decode(projector, media[next + i], bitmaps[i]); status != KAVIO_OK) {
                return status;
            }
            decoded[i] = bitmaps[i].get();
        }
        ChunksPtr chunks(mtmd_input_chunks_init());
        if (!chunks) return KAVIO_ERROR_OUT_OF_MEMORY;
        // Special tokens are added only to the list that starts the prompt; later lists continue
        // the same sequence and must not begin with another start token.
        const mtmd_input_text text{prompt.c_str() + start, end - start, start == 0, true};
        const int32_t tokenized =
            mtmd_tokenize(projector, chunks.get(), &text, decoded.empty() ? nullptr : decoded.data(), count);
        // libmtmd returns 1 when markers and bitmaps differ in number, for example when surplus
        // markers remain in the last list's text. Other nonzero codes are failures to process the
        // media.
        if (tokenized == 1) return KAVIO_ERROR_INVALID_ARGUMENT;
        if (tokenized != 0) return count == 1 ? media_format_failure(media[next].kind) : text_failure;
        // A piece that yields no chunks is left out, so parts can be empty after a success.
        if (mtmd_input_chunks_size(chunks.get()) > 0) {
            out.tokens += mtmd_helper_get_n_tokens(chunks.get());
            out.positions += mtmd_helper_get_n_pos(chunks.get());
            out.parts.push_back(std::move(chunks));
        }
        start = end;
        next += count;
    }
    return KAVIO_OK;
}

}  // namespace kavio::llama_plugin
