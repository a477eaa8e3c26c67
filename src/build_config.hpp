// Constants fixed when the runtime is built.
#pragma once

namespace kavio::build_config {

// Version text reported by kavio_version().
inline constexpr const char* kBridgeVersion = "v0.0.0";

// Source root of this build; log lines show source paths relative to it
// (kavio/logging.hpp reads the same macro).
#ifndef KAVIO_SOURCE_ROOT
#define KAVIO_SOURCE_ROOT "/src/kavio"
#endif
inline constexpr const char* kSourceRoot = KAVIO_SOURCE_ROOT;

}  // namespace kavio::build_config
