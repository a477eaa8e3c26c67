// Small media files written by the tests themselves: images in three formats
// and a WAV clip.
#pragma once

#include <cstdint>
#include <string>

namespace llama_e2e {

// A 24-bit BMP of width x height pixels in a gradient.
void write_bmp(const std::string& path, int width, int height);
// An 8-bit RGB PNG (stored, uncompressed deflate) of width x height pixels.
void write_png(const std::string& path, int width, int height);
// A 16x16 grey baseline JPEG.
void write_jpeg(const std::string& path);
// A mono 16-bit PCM WAV clip: a 440 Hz tone.
void write_wav(const std::string& path, double seconds, int sample_rate = 16000);

}  // namespace llama_e2e
