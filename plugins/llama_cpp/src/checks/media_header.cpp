/*
 * Turns away a media file before it is decoded, in stages: size from the file system, then the
 * first 12 bytes to tell audio from everything else, then the header reader of the matching
 * library. check_media_file drives this order and returns at the first failure, so check_audio
 * gets only files with an audio signature and check_image only files without one. The stages share
 * nothing but the path.
 */
#include "checks/media_header.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "checks/regular_file.hpp"
#include "kavio/logging.hpp"

// Private copies of the decoders libmtmd uses, for their header readers only.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#define MINIAUDIO_IMPLEMENTATION
// Internal linkage, as with STB_IMAGE_STATIC above, keeps these definitions from clashing at link
// time with another copy of the library.
#define MA_API static
#define MA_NO_DEVICE_IO
#define MA_NO_RESOURCE_MANAGER
#define MA_NO_NODE_GRAPH
#define MA_NO_ENGINE
#define MA_NO_GENERATION
#define MA_NO_ENCODING
#include <miniaudio/miniaudio.h>

namespace kavio::llama_plugin {
namespace {

const char* noun(MediaKind kind) { return kind == MediaKind::Image ? "image" : "audio"; }

// Whether libmtmd takes the file as audio: its test of the first 12 bytes.
bool audio_signature(const char* path) {
    unsigned char head[12] = {};
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return false;
    const size_t read = std::fread(head, 1, sizeof(head), file);
    std::fclose(file);
    if (read < sizeof(head)) return false;
    // Bytes 4 to 7 hold the RIFF chunk size, which varies by file, so they are left out.
    const bool wav = std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0;
    // An MP3 without an ID3 tag starts with a frame sync of 11 set bits: FF FB matches, while a
    // JPEG's FF D8 does not (D8 & E0 is C0).
    const bool mp3 = std::memcmp(head, "ID3", 3) == 0 || (head[0] == 0xFF && (head[1] & 0xE0) == 0xE0);
    const bool flac = std::memcmp(head, "fLaC", 4) == 0;
    return wav || mp3 || flac;
}

int32_t check_image(const char* path) {
    int width = 0;
    int height = 0;
    int channels = 0;
    if (stbi_info(path, &width, &height, &channels) == 0) return KAVIO_OK;
    // Widened before multiplying, since 65536 x 65536 would overflow an int.
    const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (pixels > kMaxImagePixels) {
        KAVIO_ERROR("llama_cpp VLM: image {} has {} x {} pixels, more than the limit of {} pixels", path, width,
                    height, kMaxImagePixels);
        return KAVIO_ERROR_IMAGE_LOAD;
    }
    return KAVIO_OK;
}

int32_t check_audio(const char* path) {
    // The file's own format: nothing is converted or resampled.
    const ma_decoder_config config = ma_decoder_config_init(ma_format_unknown, 0, 0);
    ma_decoder decoder;
    if (ma_decoder_init_file(path, &config, &decoder) != MA_SUCCESS) {
        KAVIO_ERROR("llama_cpp VLM: cannot read the audio header of {}", path);
        return KAVIO_ERROR_UNSUPPORTED_AUDIO_FORMAT;
    }
    ma_format format = ma_format_unknown;
    ma_uint32 channels = 0;
    ma_uint32 rate = 0;
    ma_uint64 frames = 0;
    const bool read = ma_decoder_get_data_format(&decoder, &format, &channels, &rate, nullptr, 0) == MA_SUCCESS &&
                      ma_decoder_get_length_in_pcm_frames(&decoder, &frames) == MA_SUCCESS;
    // Runs before read is tested, so the failure return also releases the decoder.
    ma_decoder_uninit(&decoder);
    if (!read) {
        KAVIO_ERROR("llama_cpp VLM: cannot read the audio header of {}", path);
        return KAVIO_ERROR_UNSUPPORTED_AUDIO_FORMAT;
    }
    // Must precede the length check, whose log line divides by rate.
    if (rate < kMinSampleRate) {
        KAVIO_ERROR("llama_cpp VLM: audio {} has a sample rate of {} Hz, below the limit of {} Hz", path, rate,
                    kMinSampleRate);
        return KAVIO_ERROR_UNSUPPORTED_AUDIO_FORMAT;
    }
    // Compared in frames because whole seconds would round down: at 48000 Hz the limit is
    // 172800000 frames, and one more is refused although the log then says 3600 s.
    if (frames > kMaxClipSeconds * rate) {
        KAVIO_ERROR("llama_cpp VLM: audio {} lasts {} s, longer than the limit of {} s", path, frames / rate,
                    kMaxClipSeconds);
        return KAVIO_ERROR_AUDIO_LOAD;
    }
    return KAVIO_OK;
}

}  // namespace

int32_t check_media_file(const char* path, MediaKind kind) {
    struct stat info {};
    if (!readable_file(path) || ::stat(path, &info) != 0) {
        KAVIO_ERROR("llama_cpp VLM: cannot read {} file {}", noun(kind), path);
        return media_load_failure(kind);
    }
    const auto bytes = static_cast<uint64_t>(info.st_size);
    if (bytes > kMaxMediaFileBytes) {
        KAVIO_ERROR("llama_cpp VLM: {} file {} has {} bytes, more than the limit of {} bytes", noun(kind), path,
                    bytes, kMaxMediaFileBytes);
        return media_load_failure(kind);
    }
    const bool audio = audio_signature(path);
    // Only audio is recognised by signature, so an unknown file passes here as an image and fails
    // as audio.
    if (audio != (kind == MediaKind::Audio)) {
        KAVIO_ERROR("llama_cpp VLM: {} is {}", path,
                    audio ? "an audio file, not an image" : "not an audio file libmtmd reads (WAV, MP3, FLAC)");
        return media_format_failure(kind);
    }
    return audio ? check_audio(path) : check_image(path);
}

}  // namespace kavio::llama_plugin
