// Data URLs to temporary files, and base64 both ways.
#include "image_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "api_error.hpp"
#include "json_fields.hpp"
#include "kavio/kavio.h"

namespace kavio_serve {

namespace {

// Accepts the standard alphabet and the URL form ('-' and '_'), even mixed in one text. Anything
// else, spaces and line breaks included, gives -1.
int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path of a file:// URL with its %XX escapes decoded; false for a bad
// escape or an escaped NUL.
bool url_path(const std::string& url, std::string& path) {
    const std::string rest = url.rfind("file://", 0) == 0 ? url.substr(7) : url;
    path.clear();
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        // Both digits must lie inside the string, so a text ending in "%4" is refused instead of
        // read past its end.
        const int high = i + 2 < rest.size() ? hex_value(rest[i + 1]) : -1;
        const int low = i + 2 < rest.size() ? hex_value(rest[i + 2]) : -1;
        // A decoded NUL would end the path early in the C calls that use it later.
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// Keeps the true reason on the server's side. Nothing is written without a log function or when
// the level is set above warnings.
void log_refusal(const std::string& where, const std::string& why) {
    if (kavio_log == nullptr || kavio_log_level > KAVIO_LOG_WARN) return;
    const std::string line = "kavio serve: " + where + " refused: " + why;
    kavio_log(KAVIO_LOG_WARN, line.c_str());
}

} // namespace

// Gives the absolute path without links or "..", or an empty string if it is no existing
// directory. add_local compares resolved paths with the directory byte by byte, which works only
// if the directory has this form too.
std::string real_media_dir(const std::string& dir) {
    char real[PATH_MAX];
    struct stat info {};
    if (dir.empty() || ::realpath(dir.c_str(), real) == nullptr || ::stat(real, &info) != 0 || !S_ISDIR(info.st_mode)) {
        return {};
    }
    return real;
}

// Each character adds 6 bits, so four make three bytes: "TWFu" gives "Man". Padding may be left
// out, but more than two '=' are refused. On false, out may hold the part decoded so far.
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
    // A single character left over carries 6 bits, too few for a byte.
    if (count == 1) return false;
    // Two characters are 12 bits, one byte and 4 spare bits: "TQ" is 19 and 16, so bits is 1232,
    // and shifted by 4 gives 77, "M".
    if (count == 2) out.push_back(static_cast<char>((bits >> 4) & 0xFF));
    // Three characters are 18 bits, two bytes and 2 spare bits, so "TWE" gives "Ma".
    if (count == 3) {
        out.push_back(static_cast<char>((bits >> 10) & 0xFF));
        out.push_back(static_cast<char>((bits >> 2) & 0xFF));
    }
    return true;
}

std::string encode_base64(const unsigned char* data, size_t size) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The exact size with padding: each started group of three bytes takes four characters, so 4
    // bytes need 8.
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // The bytes left over are placed at the top of the 24 bits as if zeros followed, and '=' fills
    // the group to four characters: "M" gives "TQ==" and "Ma" gives "TWE=".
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

// Removes only the files this object created. Local files of the media directory are in paths_ but
// not in temporary_, and stay.
MediaFiles::~MediaFiles() {
    for (const std::string& path : temporary_) ::unlink(path.c_str());
}

MediaFiles::MediaFiles(MediaFiles&& other) noexcept
    : media_dir_(std::move(other.media_dir_)), max_bytes_(other.max_bytes_), bytes_(other.bytes_),
      paths_(std::move(other.paths_)), audio_paths_(std::move(other.audio_paths_)),
      temporary_(std::move(other.temporary_)) {
    // The files belong to the new object now; the old one's destructor must not unlink them.
    other.temporary_.clear();
}

MediaFiles& MediaFiles::operator=(MediaFiles&& other) noexcept {
    if (this != &other) {
        // The files held so far are removed first, since their names are lost once the list is
        // replaced.
        for (const std::string& path : temporary_) ::unlink(path.c_str());
        media_dir_ = std::move(other.media_dir_);
        max_bytes_ = other.max_bytes_;
        bytes_ = other.bytes_;
        paths_ = std::move(other.paths_);
        audio_paths_ = std::move(other.audio_paths_);
        temporary_ = std::move(other.temporary_);
        other.temporary_.clear();
        other.paths_.clear();
        other.audio_paths_.clear();
    }
    return *this;
}

void MediaFiles::count(std::size_t bytes, const std::string& where) {
    // Compares with what is left instead of adding, so a huge size cannot wrap around. With a
    // limit of 100 and 70 used, 30 more pass and 31 are refused. The min keeps the subtraction
    // from going below zero.
    if (bytes > max_bytes_ - std::min(bytes_, max_bytes_)) {
        throw bad_field(where, "brings the images and audio of this request past " + std::to_string(max_bytes_) +
                                   " bytes (the limit)");
    }
    bytes_ += bytes;
}

void MediaFiles::add_local(const std::string& url, const std::string& where) {
    if (media_dir_.empty()) {
        throw bad_field(where, "names a local file, but this server reads no local files (its operator can allow "
                               "a directory with --media-dir); send the image as a data: URL");
    }
    // One answer for every reason, so that nothing about the server's files
    // (which exist, which are readable, their sizes) reaches the client.
    const auto refuse = [&](const std::string& why) {
        // Logs the reason and returns the error without throwing it, so each caller writes "throw
        // refuse(...)".
        log_refusal(where, why);
        return bad_field(where, "is not an image file this server may read (local files are read only from its "
                                "media directory)");
    };
    std::string path;
    if (!url_path(url, path) || path.empty()) throw refuse("not a file path");
    if (path[0] != '/') path = media_dir_ + "/" + path;
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) == nullptr) throw refuse(std::string("cannot resolve it: ") + std::strerror(errno));
    const std::string resolved = real;
    // Inside the directory once links and ".." are resolved.
    if (resolved.size() <= media_dir_.size() + 1 || resolved.compare(0, media_dir_.size(), media_dir_) != 0 ||
        (media_dir_ != "/" && resolved[media_dir_.size()] != '/')) {
        // The character after the directory must be a slash: for "/srv/media" the path
        // "/srv/media2/a.png" matches the first bytes but has '2' there. A directory of "/"
        // already ends in its slash and skips that test.
        throw refuse("its real path lies outside the media directory");
    }
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer. The type is checked
    // afterwards, on the opened descriptor.
    const int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw refuse(std::string("cannot open it: ") + std::strerror(errno));
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    if (!regular) throw refuse("not a regular file");
    // The same arithmetic as count(), but answered through refuse so that the client does not
    // learn that the file exists and is too large.
    if (static_cast<std::size_t>(info.st_size) > max_bytes_ - std::min(bytes_, max_bytes_)) {
        throw refuse("larger than what is left of the request's image bytes");
    }
    bytes_ += static_cast<std::size_t>(info.st_size);
    paths_.push_back(resolved);
}

// Audio must come as a data URL, while an image may also name a local file. Either way the part
// ends up as a path in paths_ or audio_paths_, in the order of the calls, which gives the numbers
// scrubbed() uses.
void MediaFiles::add(const std::string& url, const std::string& where, Kind kind) {
    if (url.rfind("data:", 0) != 0) {
        if (kind == Kind::audio) throw bad_field(where, "must hold base64 data");
        add_local(url, where);
        return;
    }
    const size_t comma = url.find(',');
    if (comma == std::string::npos || url.compare(0, comma, "data:") == 0 ||
        url.substr(0, comma).find(";base64") == std::string::npos) {
        throw bad_field(where, "a data URL must be 'data:<type>;base64,<data>'");
    }
    std::string bytes;
    // An estimate from the encoded length, so that an oversized text is refused before it is
    // decoded. With a limit of 300 bytes, 404 characters give 303, and count() throws. The exact
    // size is counted after decoding.
    if ((url.size() - comma - 1) / 4 * 3 > max_bytes_) count((url.size() - comma - 1) / 4 * 3, where);
    if (!decode_base64(url.substr(comma + 1), bytes)) throw bad_field(where, "holds invalid base64 data");
    count(bytes.size(), where);
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/kavio-serve-XXXXXX";
    // mkstemp creates the file and writes its final name over the X's, so path holds the real name
    // from here on.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) throw ApiError(500, std::string("cannot create a temporary image file: ") + std::strerror(errno));
    // The name stays on the server: errors name the image by its number.
    temporary_.push_back(path);
    // The path is already in temporary_, so if a write fails and throws, the destructor still
    // removes the file.
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        // A signal before any byte was written is no failure; the same write is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            throw ApiError(500, std::string("cannot write a temporary image file: ") + std::strerror(errno));
        }
        // write may take fewer bytes than offered; the loop goes on from where it stopped.
        written += static_cast<size_t>(n);
    }
    ::close(fd);
    (kind == Kind::audio ? audio_paths_ : paths_).push_back(path);
}

std::string MediaFiles::scrubbed(std::string text) const {
    const auto scrub = [&text](const std::vector<std::string>& paths, const char* noun) {
        for (size_t i = 0; i < paths.size(); ++i) {
            const std::string& path = paths[i];
            // An empty path is found at every position, so the loop below would insert names
            // without end.
            if (path.empty()) continue;
            // Numbers start at 1 and run separately for images and audio, so the second image's
            // path becomes "image 2".
            const std::string name = noun + std::to_string(i + 1);
            // Goes on after the inserted name, so the replacement is not searched again.
            for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + name.size())) {
                text.replace(at, path.size(), name);
            }
        }
    };
    scrub(paths_, "image ");
    scrub(audio_paths_, "audio clip ");
    return text;
}

} // namespace kavio_serve
