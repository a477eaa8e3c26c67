/*
 * Builds small BMP, PNG, JPEG and WAV files byte by byte, without an image or audio library. Each
 * public writer assembles the file in a byte vector and hands it to save, which throws if the
 * write fails. Both PNG writers make their own zlib stream, stored blocks for the gradient and
 * Huffman codes for the black image, and share save_png for the chunks around it. Both WAV writers
 * share one header, after which the tone's samples are written out while the silent clip is only
 * extended to its full length.
 */
#include "media_files.hpp"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace llama_e2e {
namespace {

using Bytes = std::vector<unsigned char>;

// Writes the low `bytes` bytes, lowest first, and drops the rest: 0x1234 in 2 bytes gives 34 12.
// BMP and WAV fields and deflate's stored lengths use this order; PNG fields and the zlib checksum
// use put_be.
void put_le(Bytes& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void put_be(Bytes& out, uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void save(const std::string& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state too, so this one check covers both the
    // open and the write.
    if (!file) throw std::runtime_error("cannot write " + path);
}

// The sum wraps at 256, so the gradient repeats: x = 7 in row 0, channel 0 gives 259, stored as 3.
unsigned char pixel(int x, int y, int channel) {
    return static_cast<unsigned char>((x * 37 + y * 11 + channel * 80) & 0xFF);
}

uint32_t crc32(const unsigned char* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // The subtraction yields all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The length counts the data alone, while the CRC covers the four type letters and the data. That
// is why both are joined in body first.
void png_chunk(Bytes& out, const char* type, const Bytes& data) {
    put_be(out, static_cast<uint32_t>(data.size()), 4);
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put_be(out, crc32(body.data(), body.size()), 4);
}

// Deflate's bit order: fields from the least significant bit, Huffman codes
// from their most significant bit.
class BitWriter {
public:
    explicit BitWriter(Bytes& out) : out_(out) {}
    void bits(uint32_t value, int count) {
        for (int i = 0; i < count; ++i) put((value >> i) & 1u);
    }
    void code(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) put((value >> i) & 1u);
    }
    // Pads an unfinished byte with zero bits and does nothing on a byte boundary. put calls it for
    // each full byte; the caller must call it once at the end, before appending whole bytes to the
    // same vector.
    void flush() {
        if (used_ > 0) out_.push_back(current_);
        current_ = 0;
        used_ = 0;
    }

private:
    void put(uint32_t bit) {
        current_ = static_cast<unsigned char>(current_ | (bit << used_));
        if (++used_ == 8) flush();
    }
    Bytes& out_;
    unsigned char current_ = 0;
    int used_ = 0;
};

// A zlib stream of `size` zero bytes (size >= 1): one block of fixed codes,
// a literal and then matches of 258 bytes at distance 1.
Bytes zeros_zlib(uint64_t size) {
    Bytes zlib = {0x78, 0x01};
    BitWriter writer(zlib);
    writer.bits(1, 1);     // the last block,
    writer.bits(1, 2);     // with fixed codes
    writer.code(0x30, 8);  // literal 0
    // The literal supplies the first zero, which the matches then copy. For size 600, 599 remain:
    // two matches cover 516 and the loop after them writes 83 literals.
    uint64_t left = size - 1;
    for (; left >= 258; left -= 258) {
        writer.code(0xC5, 8);  // length 258 (code 285)
        writer.code(0, 5);     // distance 1
    }
    for (; left > 0; --left) writer.code(0x30, 8);
    writer.code(0, 7);  // end of block
    writer.flush();
    // With zero bytes the low sum stays 1 and the high sum grows by 1 per byte, so it is size
    // modulo 65521. Size 600 gives 0x02580001.
    put_be(zlib, static_cast<uint32_t>((size % 65521) << 16 | 1), 4);  // Adler-32 of zeros
    return zlib;
}

// A PNG file: header fields and the zlib stream of its image data.
void save_png(const std::string& path, int width, int height, unsigned char depth, unsigned char colour,
              const Bytes& zlib) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    put_be(header, static_cast<uint32_t>(width), 4);
    put_be(header, static_cast<uint32_t>(height), 4);
    header.insert(header.end(), {depth, colour, 0, 0, 0});  // no interlace
    png_chunk(out, "IHDR", header);
    png_chunk(out, "IDAT", zlib);
    png_chunk(out, "IEND", {});
    save(path, out);
}

// The header of a mono 16-bit PCM WAV clip of `samples` samples.
Bytes wav_header(uint32_t samples, int sample_rate) {
    Bytes out = {'R', 'I', 'F', 'F'};
    // The RIFF size leaves out its own first 8 bytes, so the 44-byte header counts as 36. samples
    // * 2 must fit in 32 bits.
    put_le(out, 36 + samples * 2, 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_le(out, 16, 4);
    put_le(out, 1, 2);  // PCM
    put_le(out, 1, 2);  // mono
    put_le(out, static_cast<uint32_t>(sample_rate), 4);
    put_le(out, static_cast<uint32_t>(sample_rate * 2), 4);
    put_le(out, 2, 2);
    put_le(out, 16, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put_le(out, samples * 2, 4);
    return out;
}

}  // namespace

void write_bmp(const std::string& path, int width, int height) {
    // BMP rows are padded to a multiple of four bytes: width 5 needs 15 bytes and takes 16.
    const int row = (width * 3 + 3) / 4 * 4;
    const auto pixels = static_cast<uint32_t>(row * height);
    Bytes out = {'B', 'M'};
    put_le(out, 54 + pixels, 4);
    put_le(out, 0, 4);
    put_le(out, 54, 4);
    put_le(out, 40, 4);
    put_le(out, static_cast<uint32_t>(width), 4);
    // A positive height means rows run from the bottom up, so y = 0 is the bottom row here but the
    // top row in write_png.
    put_le(out, static_cast<uint32_t>(height), 4);
    put_le(out, 1, 2);
    put_le(out, 24, 2);
    put_le(out, 0, 4);
    put_le(out, pixels, 4);
    for (int i = 0; i < 4; ++i) put_le(out, 0, 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // BMP stores blue, green, red, hence the channels in reverse.
            for (int c = 2; c >= 0; --c) out.push_back(pixel(x, y, c));
        }
        for (int pad = width * 3; pad < row; ++pad) out.push_back(0);
    }
    save(path, out);
}

void write_png(const std::string& path, int width, int height) {
    Bytes raw;
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // no filter
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) raw.push_back(pixel(x, y, c));
        }
    }
    // zlib stream of stored deflate blocks.
    Bytes zlib = {0x78, 0x01};
    // A stored block holds at most 65535 bytes, so a 150 x 150 image, 67650 raw bytes, takes
    // blocks of 65535 and 2115. The `at == 0` test lets empty data still get its one final block.
    for (size_t at = 0; at < raw.size() || at == 0;) {
        const size_t length = std::min<size_t>(65535, raw.size() - at);
        const bool last = at + length >= raw.size();
        zlib.push_back(last ? 1 : 0);
        put_le(zlib, static_cast<uint32_t>(length), 2);
        // Deflate requires the length's one's complement after it.
        put_le(zlib, static_cast<uint32_t>(~length & 0xFFFF), 2);
        zlib.insert(zlib.end(), raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + length));
        at += length;
        if (last) break;
    }
    uint32_t a = 1, b = 0;
    for (unsigned char byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    put_be(zlib, (b << 16) | a, 4);
    save_png(path, width, height, 8, 2, zlib);  // 8-bit RGB
}

void write_jpeg(const std::string& path) {
    // One grey component, four 8x8 blocks whose coefficients are all zero:
    // every block is the 1-bit DC code for "no difference" and the 1-bit AC
    // code for end-of-block, so the scan is a single zero byte.
    Bytes out = {0xFF, 0xD8};
    out.insert(out.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});
    out.insert(out.end(), 64, 1);
    out.insert(out.end(), {0xFF, 0xC0, 0x00, 0x0B, 8, 0x00, 16, 0x00, 16, 1, 1, 0x11, 0});
    // One DC and one AC table, each with a single 1-bit code for symbol 0: the count 1 for length
    // one, then 15 zero counts.
    for (unsigned char table : {0x00, 0x10}) {
        out.insert(out.end(), {0xFF, 0xC4, 0x00, 0x14, table, 1});
        out.insert(out.end(), 15, 0);
        out.push_back(0x00);
    }
    out.insert(out.end(), {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 0, 63, 0});
    out.push_back(0x00);
    out.insert(out.end(), {0xFF, 0xD9});
    save(path, out);
}

void write_wav(const std::string& path, double seconds, int sample_rate) {
    const auto samples = static_cast<uint32_t>(seconds * sample_rate);
    Bytes out = wav_header(samples, sample_rate);
    for (uint32_t i = 0; i < samples; ++i) {
        const double value = 0.3 * std::sin(2.0 * M_PI * 440.0 * i / sample_rate);
        // The tone peaks near 9830, well inside 16 bits. Negative samples are sign-extended, and
        // put_le keeps their low two bytes.
        put_le(out, static_cast<uint32_t>(static_cast<int16_t>(value * 32767.0)), 2);
    }
    save(path, out);
}

void write_black_png(const std::string& path, int width, int height) {
    // For width 20000 a row is 2501 bytes, so 20000 rows make 50020000 zero bytes. The casts keep
    // this product in 64 bits.
    const uint64_t row = 1 + (static_cast<uint64_t>(width) + 7) / 8;  // filter byte, then 8 pixels a byte
    save_png(path, width, height, 1, 0, zeros_zlib(row * static_cast<uint64_t>(height)));
}

void write_silent_wav(const std::string& path, double seconds, int sample_rate) {
    const auto samples = static_cast<uint32_t>(seconds * sample_rate);
    Bytes out = wav_header(samples, sample_rate);
    save(path, out);
    // Extending the file makes the missing samples read as zeros. The header already announces
    // them, so the length must be exactly the header plus two bytes per sample.
    if (::truncate(path.c_str(), static_cast<off_t>(out.size() + uint64_t{samples} * 2)) != 0) {
        throw std::runtime_error("cannot extend " + path);
    }
}

}  // namespace llama_e2e
