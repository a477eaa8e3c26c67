// The llama.cpp plugin's pairing of media markers in a prompt with the given
// images and audio clips (pure text work, no llama.cpp).
//
// Input: an image count byte, an audio count byte (values 0xF0 and above mean
// a negative count), then NUL-separated fields: the prompt, and optionally a
// marker to use instead of the default "<__media__>".
//
// Checked on success: the prompt keeps only bare markers, exactly one per
// entry of kinds; kinds holds image_count images and audio_count clips; the
// text around the markers is the original with the type tags removed (or
// with the markers prepended when it had none). On failure kinds is empty.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "generation/media_markers.hpp"
#include "kavio/kavio.h"
#include "utf8_check.hpp"

namespace {

using kavio::llama_plugin::MediaKind;

void check(bool condition) {
    if (!condition) std::abort();
}

std::size_t count(const std::string& text, const std::string& marker) {
    std::size_t n = 0;
    for (std::size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + marker.size())) {
        ++n;
    }
    return n;
}

// The text between and around the markers, tags dropped.
std::vector<std::string> segments(const std::string& text, const std::string& marker,
                                  bool drop_tags) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, from)) {
        parts.push_back(text.substr(from, at - from));
        from = at + marker.size();
        if (drop_tags) {
            for (std::string_view tag : {kavio::llama_plugin::kImageTag, kavio::llama_plugin::kAudioTag}) {
                if (text.compare(from, tag.size(), tag) == 0) {
                    from += tag.size();
                    break;
                }
            }
        }
    }
    parts.push_back(text.substr(from));
    return parts;
}

void quiet(kavio_LogLevel, const char*) {}

int32_t count_of(uint8_t byte) { return byte >= 0xF0 ? -static_cast<int32_t>(byte - 0xEF) : byte % 6; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavio_set_log(&quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int32_t images = count_of(data[0]);
    const int32_t audios = count_of(data[1]);
    const std::vector<std::string> fields =
        kavio_fuzz::split_at_nul(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::string marker = fields.size() > 1 && !fields[1].empty() ? fields[1] : "<__media__>";
    const std::string original = fields[0];

    std::string prompt = original;
    std::vector<MediaKind> kinds{MediaKind::Audio};
    const int32_t status =
        kavio::llama_plugin::resolve_media_markers(prompt, marker, images, audios, kinds);
    check(status == KAVIO_OK || status == KAVIO_ERROR_INVALID_ARGUMENT);
    if (status != KAVIO_OK) {
        check(kinds.empty());
        return 0;
    }
    check(images >= 0 && audios >= 0);
    std::size_t image_entries = 0;
    for (MediaKind kind : kinds) image_entries += kind == MediaKind::Image ? 1 : 0;
    check(image_entries == static_cast<std::size_t>(images));
    check(kinds.size() - image_entries == static_cast<std::size_t>(audios));
    check(count(prompt, marker) == kinds.size());

    const std::size_t original_markers = count(original, marker);
    if (original_markers == 0) {
        // Markers were prepended (or nothing was asked for).
        std::string expected;
        for (std::size_t i = 0; i < kinds.size(); ++i) expected += marker;
        check(prompt == expected + original);
    } else {
        check(segments(prompt, marker, false) == segments(original, marker, true));
    }
    return 0;
}
