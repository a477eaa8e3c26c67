/*
 * Keeps a per-thread stack of captures behind one thread-local pointer: construction pushes,
 * destruction restores the outer one, and offered messages reach the innermost capture only.
 */
#include "error_capture.hpp"

#include <cstring>

#include "kavio/kavio.h"
#include "kavio/logging.hpp"

namespace kavio {
namespace {

thread_local ErrorCapture* t_capture = nullptr;

// Length of the longest prefix of text[0, length) that ends on a UTF-8
// character boundary and fits the limit.
std::size_t kept_length(const char* text, std::size_t length) noexcept {
    if (length <= kCapturedErrorBytes) return length;
    // text[cut] is the first byte dropped; a three-byte character starting at 8191 moves the cut
    // back to 8191.
    std::size_t cut = kCapturedErrorBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0u) == 0x80u) --cut;
    return cut;
}

}  // namespace

ErrorCapture::ErrorCapture() noexcept : outer_(t_capture) { t_capture = this; }

ErrorCapture::~ErrorCapture() { t_capture = outer_; }

void ErrorCapture::offer(const char* message) noexcept {
    if (offered_ || message == nullptr) return;
    // Set before storing, so a message lost to failed allocation still blocks later ones.
    offered_ = true;
    try {
        first_.assign(message, kept_length(message, std::strlen(message)));
    } catch (...) {
        first_.clear();
    }
}

ErrorCapture* ErrorCapture::current() noexcept { return t_capture; }

}  // namespace kavio

extern "C" KAVIO_API void kavio_note_error_line(const char* message) {
    if (kavio::ErrorCapture* capture = kavio::ErrorCapture::current()) capture->offer(message);
}
