/*
 * Matches the media markers of a prompt with the supplied files and leaves the prompt with bare
 * markers. It counts the markers first, then either prepends missing ones or strips type tags
 * while collecting kinds. The prompt is edited in place, so a failure after the tag scan can leave
 * it without its tags.
 */
#include "generation/media_markers.hpp"

#include "kavio/kavio.h"
#include "kavio/logging.hpp"

namespace kavio::llama_plugin {

int32_t resolve_media_markers(std::string& prompt, std::string_view marker, int32_t image_count,
                              int32_t audio_count, std::vector<MediaKind>& kinds) {
    kinds.clear();
    if (marker.empty() || image_count < 0 || audio_count < 0) return KAVIO_ERROR_INVALID_ARGUMENT;
    // Widened before adding, since two large int32_t counts could overflow.
    const int64_t files = static_cast<int64_t>(image_count) + audio_count;

    int64_t markers = 0;
    for (size_t at = prompt.find(marker); at != std::string::npos;
         at = prompt.find(marker, at + marker.size())) {
        ++markers;
    }
    // Bare markers say nothing about kind, so images come first: 2 images and 1 clip give Image,
    // Image, Audio.
    const auto bare_kinds = [&] {
        kinds.assign(static_cast<size_t>(image_count), MediaKind::Image);
        kinds.insert(kinds.end(), static_cast<size_t>(audio_count), MediaKind::Audio);
    };
    if (markers == 0 && files > 0) {
        // The prepended markers are bare; text after them that looks like a
        // type tag is the caller's text, not a tag of theirs.
        std::string front;
        front.reserve(static_cast<size_t>(files) * marker.size() + prompt.size());
        for (int64_t i = 0; i < files; ++i) front.append(marker);
        prompt.insert(0, front);
        bare_kinds();
        return KAVIO_OK;
    }
    if (markers != files) {
        KAVIO_ERROR("llama_cpp VLM: prompt has {} media markers but {} files were supplied", markers, files);
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }

    std::vector<MediaKind> typed;
    for (size_t at = prompt.find(marker); at != std::string::npos; at = prompt.find(marker, at)) {
        // Moving past the marker puts at on a possible tag. After the erase, at already points to
        // the text behind the tag, so the search resumes there without skipping a marker that
        // follows directly.
        at += marker.size();
        const std::string_view rest = std::string_view(prompt).substr(at);
        if (rest.substr(0, kImageTag.size()) == kImageTag) {
            prompt.erase(at, kImageTag.size());
            typed.push_back(MediaKind::Image);
        } else if (rest.substr(0, kAudioTag.size()) == kAudioTag) {
            prompt.erase(at, kAudioTag.size());
            typed.push_back(MediaKind::Audio);
        }
    }

    if (typed.empty()) {
        bare_kinds();
        return KAVIO_OK;
    }
    // Fewer tags than markers means some were bare: 3 markers with 2 tags fail here.
    if (static_cast<int64_t>(typed.size()) < markers) {
        KAVIO_ERROR("llama_cpp VLM: prompt mixes typed and untyped media markers");
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    int64_t images = 0;
    for (MediaKind kind : typed) images += kind == MediaKind::Image ? 1 : 0;
    // The total already matches, but the split may not: two image tags with 1 image and 1 clip are
    // refused.
    if (images != image_count || static_cast<int64_t>(typed.size()) - images != audio_count) {
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    kinds = std::move(typed);
    return KAVIO_OK;
}

}  // namespace kavio::llama_plugin
