// Media markers in a multimodal prompt. libmtmd replaces each occurrence of
// its marker with one image or audio clip. Our chat template writes "typed"
// markers (the marker followed by a type tag) so that a rendered conversation
// says which kind of media each marker stands for; a hand-written prompt may
// use bare markers, or none at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavio::llama_plugin {

enum class MediaKind : int { Image = 0, Audio = 1 };

// The tags that follow the marker in a typed marker (17 bytes each).
inline constexpr std::string_view kImageTag = "<__kavio_image__>";
inline constexpr std::string_view kAudioTag = "<__kavio_audio__>";

// Pairs the markers of prompt with image_count images and audio_count clips.
// On success prompt holds only bare markers (tags removed, and the markers
// prepended when the prompt had none but media were given) and kinds holds
// one entry per marker in prompt order: the n-th Image entry takes the n-th
// image, the n-th Audio entry the n-th clip. Returns KAVIO_OK or
// KAVIO_ERROR_INVALID_ARGUMENT (marker and file counts disagree, or typed and
// bare markers are mixed). marker must not be empty.
int32_t resolve_media_markers(std::string& prompt, std::string_view marker, int32_t image_count,
                              int32_t audio_count, std::vector<MediaKind>& kinds);

}  // namespace kavio::llama_plugin
