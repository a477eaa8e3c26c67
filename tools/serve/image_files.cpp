// Data URLs to temporary files, and base64 both ways.
#include "image_files.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "api_error.hpp"

namespace kavio_serve {

namespace {

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

} // namespace

bool decode_base64(const std::string& text, std::string& out) {
    out.clear();
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t bits = 0;
    int count = 0;
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '=') --end;
    if (text.size() - end > 2) return false;
    for (size_t i = 0; i < end; ++i) {
        const int value = base64_value(static_cast<unsigned char>(text[i]));
        if (value < 0) return false;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        if (++count == 4) {
            out.push_back(static_cast<char>((bits >> 16) & 0xFF));
            out.push_back(static_cast<char>((bits >> 8) & 0xFF));
            out.push_back(static_cast<char>(bits & 0xFF));
            bits = 0;
            count = 0;
        }
    }
    if (count == 1) return false;
    if (count == 2) out.push_back(static_cast<char>((bits >> 4) & 0xFF));
    if (count == 3) {
        out.push_back(static_cast<char>((bits >> 10) & 0xFF));
        out.push_back(static_cast<char>((bits >> 2) & 0xFF));
    }
    return true;
}

std::string encode_base64(const unsigned char* data, size_t size) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (size - i == 1) {
        const uint32_t v = uint32_t{data[i]} << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (size - i == 2) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

MediaFiles::~MediaFiles() {
    for (const std::string& path : temporary_) ::unlink(path.c_str());
}

MediaFiles::MediaFiles(MediaFiles&& other) noexcept
    : paths_(std::move(other.paths_)), temporary_(std::move(other.temporary_)) {
    other.temporary_.clear();
}

void MediaFiles::add(const std::string& url) {
    if (url.rfind("file://", 0) == 0) {
        paths_.push_back(url.substr(7));
        return;
    }
    if (url.rfind("data:", 0) != 0) {
        paths_.push_back(url);
        return;
    }
    const size_t comma = url.find(',');
    if (comma == std::string::npos || url.compare(0, comma, "data:") == 0 ||
        url.substr(0, comma).find(";base64") == std::string::npos) {
        throw bad_field("image_url", "a data URL must be 'data:<type>;base64,<data>'");
    }
    std::string bytes;
    if (!decode_base64(url.substr(comma + 1), bytes)) throw bad_field("image_url", "holds invalid base64 data");
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/kavio-serve-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) throw ApiError(500, std::string("cannot create a temporary image file: ") + std::strerror(errno));
    temporary_.push_back(path);
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            throw ApiError(500, std::string("cannot write a temporary image file: ") + std::strerror(errno));
        }
        written += static_cast<size_t>(n);
    }
    ::close(fd);
    paths_.push_back(path);
}

} // namespace kavio_serve
