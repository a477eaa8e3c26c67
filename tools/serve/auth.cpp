// Constant-time comparison of a bearer token with the server's key.
#include "auth.hpp"

namespace kavio_serve {

bool bearer_matches(const std::string& header, const std::string& key) {
    static const std::string kScheme = "Bearer ";
    if (header.size() < kScheme.size()) return false;
    // The scheme is not secret; the token is compared over the key's whole
    // length whatever the given token's length.
    bool scheme_ok = true;
    for (size_t i = 0; i < kScheme.size(); ++i) {
        const char a = header[i];
        const char b = kScheme[i];
        scheme_ok &= (a == b) || (i < 6 && (a | 0x20) == (b | 0x20));
    }
    const std::string token = header.substr(kScheme.size());
    unsigned char diff = token.size() == key.size() ? 0 : 1;
    for (size_t i = 0; i < key.size(); ++i) {
        const unsigned char given = i < token.size() ? static_cast<unsigned char>(token[i]) : 0;
        diff |= given ^ static_cast<unsigned char>(key[i]);
    }
    volatile unsigned char result = diff;
    return scheme_ok && result == 0;
}

} // namespace kavio_serve
