// Small media files written by the tests themselves: images in three formats
// and WAV clips, some of them small files that decode to a lot.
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
// A black 1-bit greyscale PNG of width x height pixels whose image data is a
// real zlib stream of fixed Huffman codes, 13 bits per 258 zero bytes: a
// 20000 x 20000 image is a 315 KB file.
void write_black_png(const std::string& path, int width, int height);
// A mono 16-bit PCM WAV clip of silence whose samples are a hole in the file,
// so a long clip takes no disk space.
void write_silent_wav(const std::string& path, double seconds, int sample_rate);

}  // namespace llama_e2e
