// UTF-8 facts the fuzz targets check their subjects against, written
// independently of the code under test.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kavio_fuzz {

// Length of the well-formed character starting at text[at], or 0 when the
// bytes there are not one (strict: no overlong forms, no surrogates, nothing
// above U+10FFFF, no truncation).
inline std::size_t character_at(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(at);
    if (b0 < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(at + i) & 0xC0u) != 0x80u) return 0;
    }
    return length;
}

// Well-formed UTF-8 from start to end.
inline bool valid_utf8(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = character_at(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// Well-formed except that it may stop inside its last character: the longest
// valid prefix, and whether what follows it is the start of a character.
inline bool valid_utf8_but_truncated(const std::string& text, std::size_t* valid_prefix) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = character_at(text, at);
        if (length == 0) break;
        at += length;
    }
    *valid_prefix = at;
    if (at == text.size()) return true;
    // The rest must be a proper prefix of some well-formed character.
    const std::string rest = text.substr(at);
    if (rest.size() >= 4) return false;
    for (unsigned next = 0x80; next <= 0xBF; ++next) {
        std::string longer = rest + static_cast<char>(next);
        for (int pad = 0; longer.size() < 4 && pad < 3; ++pad) longer += '\x80';
        if (character_at(longer, 0) > rest.size()) return true;
    }
    return false;
}

// Splits data at NUL bytes (C strings cannot carry them).
inline std::vector<std::string> split_at_nul(const char* data, std::size_t size) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            parts.emplace_back();
        } else {
            parts.back() += data[i];
        }
    }
    return parts;
}

}  // namespace kavio_fuzz
