// What a media file will decode to, read from its header before libmtmd
// decodes it, and the limits a file must keep to be decoded at all.
#pragma once

#include <cstdint>

#include "generation/media_markers.hpp"
#include "kavio/kavio.h"

namespace kavio::llama_plugin {

// Largest media file read: libmtmd reads a whole file into memory before it
// decodes it. An hour of 96 kHz 24-bit stereo WAV (2.07 GB) still fits.
inline constexpr uint64_t kMaxMediaFileBytes = uint64_t{2} << 30;
// Most pixels per image: 8192 x 8192, above the sensors of common cameras.
// Decoding takes about 3 bytes per pixel twice over (libmtmd copies the
// decoded image), and the projectors scale every image down to a few
// megapixels.
inline constexpr uint64_t kMaxImagePixels = uint64_t{64} << 20;
// Longest audio clip: an hour. libmtmd resamples a whole clip at once (an
// hour at 16 kHz is 230 MB of samples), and an hour of audio is tens of
// thousands of tokens, more than most contexts hold.
inline constexpr uint64_t kMaxClipSeconds = 3600;
// Lowest sample rate of a clip: half the telephone rate. libmtmd resamples
// to the projector's rate (16 kHz or more), so a rate of 1 Hz would turn
// every input sample into 16000 output samples.
inline constexpr uint32_t kMinSampleRate = 4000;

// The codes of a medium that cannot be loaded, and of one whose format is not
// supported, after its kind.
inline int32_t media_load_failure(MediaKind kind) {
    return kind == MediaKind::Image ? KAVIO_ERROR_IMAGE_LOAD : KAVIO_ERROR_AUDIO_LOAD;
}
inline int32_t media_format_failure(MediaKind kind) {
    return kind == MediaKind::Image ? KAVIO_ERROR_UNSUPPORTED_IMAGE_FORMAT : KAVIO_ERROR_UNSUPPORTED_AUDIO_FORMAT;
}

// Checks the media file at path, which the prompt uses as `kind`, against the
// limits above before anything is decoded, reading only its header: image
// dimensions with stb_image (the decoder libmtmd uses), and audio rate and
// length with miniaudio (ditto) for the files libmtmd takes as audio (WAV,
// MP3, FLAC). Returns KAVIO_OK, or a code with a log line naming the limit:
// - a file that cannot be read or is larger than kMaxMediaFileBytes, an image
//   of more than kMaxImagePixels pixels, a clip longer than kMaxClipSeconds:
//   KAVIO_ERROR_IMAGE_LOAD / KAVIO_ERROR_AUDIO_LOAD (after kind);
// - an audio file used as image or another file used as audio, an audio file
//   miniaudio cannot open, a sample rate below kMinSampleRate:
//   KAVIO_ERROR_UNSUPPORTED_IMAGE_FORMAT / KAVIO_ERROR_UNSUPPORTED_AUDIO_FORMAT.
// An image whose header stb_image cannot read passes: libmtmd decides.
int32_t check_media_file(const char* path, MediaKind kind);

}  // namespace kavio::llama_plugin
