// Whether a request's text field is "given": non-NULL and not empty.
#pragma once

namespace kavio::llama_plugin {

inline bool given(const char* text) noexcept { return text != nullptr && text[0] != '\0'; }

}  // namespace kavio::llama_plugin
