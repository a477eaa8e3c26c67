// Images of a chat request as files the VLM handle can read: a data URL is
// decoded into a private temporary file (removed again with the record), a
// file:// URL or an absolute path is used as it is.
#pragma once

#include <string>
#include <vector>

namespace kavio_serve {

class MediaFiles {
public:
    MediaFiles() = default;
    ~MediaFiles();
    MediaFiles(MediaFiles&& other) noexcept;
    MediaFiles& operator=(MediaFiles&&) = delete;
    MediaFiles(const MediaFiles&) = delete;
    MediaFiles& operator=(const MediaFiles&) = delete;

    // Adds one image. Throws ApiError 400 for a data URL that is not base64,
    // and 500 when the temporary file cannot be written.
    void add(const std::string& url);
    const std::vector<std::string>& paths() const { return paths_; }

private:
    std::vector<std::string> paths_;
    std::vector<std::string> temporary_;
};

// Decodes standard or URL-safe base64 (padding optional); false when the text
// holds anything else.
bool decode_base64(const std::string& text, std::string& out);
// Encodes bytes as standard base64 with padding.
std::string encode_base64(const unsigned char* data, size_t size);

} // namespace kavio_serve
