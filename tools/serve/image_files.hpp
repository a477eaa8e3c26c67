// Images and audio clips of a chat request as files the VLM handle can read
// (audio only from data URLs): a data URL is
// decoded into a private temporary file (removed again with the record); a
// file:// URL or a path names a file of the server's media directory
// (--media-dir), and only a file whose real path lies inside it is used, by
// that real path. Without a media directory local files are refused. A
// refused file gets one answer whatever the reason (missing, unreadable,
// outside the directory, too large), so that clients learn nothing about the
// server's files; the reason goes to the log. The images and audio of one
// request together hold at most max_bytes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kavio_serve {

class MediaFiles {
public:
    MediaFiles() = default;
    // media_dir: the real path of the media directory ("" = none).
    MediaFiles(std::string media_dir, std::size_t max_bytes) : media_dir_(std::move(media_dir)), max_bytes_(max_bytes) {}
    ~MediaFiles();
    MediaFiles(MediaFiles&& other) noexcept;
    MediaFiles& operator=(MediaFiles&& other) noexcept;
    MediaFiles(const MediaFiles&) = delete;
    MediaFiles& operator=(const MediaFiles&) = delete;

    enum class Kind { image, audio };

    // Adds one image or audio clip (a data URL); where names the request
    // field in errors. Throws ApiError 400 for a data URL that is not
    // base64, a local file that may not be used (and any for audio), and
    // media past max_bytes together; 500 when the temporary file cannot be
    // written.
    void add(const std::string& url, const std::string& where, Kind kind = Kind::image);
    const std::vector<std::string>& paths() const { return paths_; }              // the images
    const std::vector<std::string>& audio_paths() const { return audio_paths_; }  // the audio clips

    // text with every file path replaced by "image N" or "audio clip N"
    // (1-based), so that no server path reaches a client.
    std::string scrubbed(std::string text) const;

private:
    void add_local(const std::string& url, const std::string& where);
    void count(std::size_t bytes, const std::string& where);

    std::string media_dir_;
    std::size_t max_bytes_ = 0;
    std::size_t bytes_ = 0;
    std::vector<std::string> paths_;
    std::vector<std::string> audio_paths_;
    std::vector<std::string> temporary_;
};

// The real path of a media directory; "" when it is not a directory.
std::string real_media_dir(const std::string& dir);

// Decodes standard or URL-safe base64 (padding optional); false when the text
// holds anything else.
bool decode_base64(const std::string& text, std::string& out);
// Encodes bytes as standard base64 with padding.
std::string encode_base64(const unsigned char* data, size_t size);

} // namespace kavio_serve
