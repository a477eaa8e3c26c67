// The API key check: "Authorization: Bearer KEY", compared in constant time.
#pragma once

#include <string>

namespace kavio_serve {

// Whether the Authorization header value carries the key. The comparison
// takes the same time wherever the texts differ.
bool bearer_matches(const std::string& header, const std::string& key);

} // namespace kavio_serve
