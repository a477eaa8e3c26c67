// Constants fixed when the runtime is built.
#pragma once

namespace kavio::build_config {

// Version text reported by kavio_version().
inline constexpr const char* kBridgeVersion = "v0.0.0";

// Source root of this build; log lines show source paths relative to it.
#ifdef KAVIO_SOURCE_ROOT
inline constexpr const char* kSourceRoot = KAVIO_SOURCE_ROOT;
#else
inline constexpr const char* kSourceRoot = "/src/kavio";
#endif

}  // namespace kavio::build_config
