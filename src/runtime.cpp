// Status messages, the log hook and its default sink, and the small entry
// points that need no plugin.
#include <cstdlib>
#include <iostream>
#include <string>

#include "build_config.hpp"
#include "errors.hpp"
#include "kavio/kavio.h"
#include "kavio/logging.hpp"
#include "log_hold.hpp"

namespace kavio {
namespace {

// One status code and its text; the text is a literal, so it lives as long as the program.
struct ErrorRow {
    int32_t code;
    const char* message;
};

// Looked up by code, not by position, so rows may stand in any order as long as no code appears
// twice; the first match wins.
constexpr ErrorRow kErrorTable[] = {
    {KAVIO_OK, "Success"},
    {KAVIO_ERROR_UNKNOWN, "Unknown error"},
    {KAVIO_ERROR_INVALID_ARGUMENT, "Invalid input parameters or handle"},
    {KAVIO_ERROR_UNKNOWN_DEVICE, "Unknown device alias (expected one of: cpu, gpu, npu, hybrid)"},
    {KAVIO_ERROR_OUT_OF_MEMORY, "Memory allocation failed"},
    {KAVIO_ERROR_FILE_NOT_FOUND, "File not found or inaccessible"},
    {KAVIO_ERROR_NETWORK, "Network failure"},
    {KAVIO_ERROR_CANCELLED, "Operation cancelled by caller"},
    {KAVIO_ERROR_NOT_INITIALIZED, "Library not initialized"},
    {KAVIO_ERROR_ALREADY_INITIALIZED, "Library already initialized"},
    {KAVIO_ERROR_HUB_AUTH_REQUIRED, "Hub rejected request; authentication required"},
    {KAVIO_ERROR_HUB_MODEL_NOT_FOUND, "Model not found on hub"},
    {KAVIO_ERROR_HUB_RATE_LIMITED, "Hub rate limit exceeded"},
    {KAVIO_ERROR_HUB_SERVER, "Hub server error"},
    {KAVIO_ERROR_NOT_SUPPORTED, "Operation not supported"},
    {KAVIO_ERROR_MANIFEST_PARSE, "Manifest parse failed"},
    {KAVIO_ERROR_PARAMETER_NOT_SUPPORTED, "Parameter not supported by this plugin"},
    {KAVIO_ERROR_BUSY, "Runtime is busy with active model handles"},
    {KAVIO_ERROR_MODEL_LOAD, "Model loading failed"},
    {KAVIO_ERROR_INVALID_MODEL_FORMAT, "Invalid model format"},
    {KAVIO_ERROR_PLUGIN_LOAD, "Plugin loading failed"},
    {KAVIO_ERROR_INVALID_PLUGIN, "Invalid plugin"},
    {KAVIO_ERROR_TOKENIZE, "Tokenization failed"},
    {KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED, "Context length exceeded"},
    {KAVIO_ERROR_GENERATION, "Text generation failed"},
    {KAVIO_ERROR_PROMPT_TOO_LONG, "Input prompt too long"},
    {KAVIO_ERROR_IMAGE_LOAD, "Image loading failed"},
    {KAVIO_ERROR_UNSUPPORTED_IMAGE_FORMAT, "Unsupported image format"},
    {KAVIO_ERROR_AUDIO_LOAD, "Audio loading failed"},
    {KAVIO_ERROR_UNSUPPORTED_AUDIO_FORMAT, "Unsupported audio format"},
    {KAVIO_ERROR_MULTIMODAL_GENERATION, "Multimodal generation failed"},
    {KAVIO_ERROR_EMBEDDING, "Embedding inference failed"},
    {KAVIO_ERROR_INVALID_EMBEDDING_OUTPUT, "Embedding model output is invalid"},
};

// The terminal colour sequence and the tag printed before a line.
struct LevelStyle {
    const char* colour;
    const char* prefix;
};

// Indexed by the numeric log level, so the rows must keep the order of the enum: 0 is TRACE, 4 is
// ERROR.
constexpr LevelStyle kStyles[] = {
    {"\x1b[90m", "[TRACE] "}, {"\x1b[34m", "[DEBUG] "}, {"\x1b[32m", "[ INFO] "},
    {"\x1b[33m", "[ WARN] "}, {"\x1b[31m", "[ERROR] "},
};

void stderr_log_sink(kavio_LogLevel level, const char* line) {
    // As unsigned, a negative level turns into a huge number, so the one comparison below keeps
    // the index within 0 to 4.
    const auto index = static_cast<unsigned>(level);
    if (index > 4u) return;
    // A null line prints as empty text, and the reset sequence ends the colour before the newline.
    std::cerr << kStyles[index].colour << kStyles[index].prefix << (line ? line : "")
              << "\x1b[0m" << '\n';
    std::cerr.flush();
}

}  // namespace

}  // namespace kavio

extern "C" {

// Starts with the default sink, so lines can be logged before kavio_set_log() is called.
KAVIO_API kavio_LogFn kavio_log = kavio::stderr_log_sink;
// Threshold for kavio_log_line(), which drops lines with a lower level.
KAVIO_API kavio_LogLevel kavio_log_level = KAVIO_LOG_TRACE;

// NULL brings back the default sink and does not turn logging off.
KAVIO_API int32_t kavio_set_log(kavio_LogFn hook) {
    kavio_log = hook != nullptr ? hook : kavio::stderr_log_sink;
    return KAVIO_OK;
}

KAVIO_API void kavio_log_line(kavio_LogLevel level, const char* line) {
    const kavio_LogFn hook = kavio_log;
    // The hook is an exported variable and can be set to null directly, which silences logging.
    if (hook == nullptr || line == nullptr) return;
    // A line at the threshold passes. With the threshold at WARN (3), INFO (2) is dropped while
    // WARN and ERROR go through.
    if (static_cast<int>(kavio_log_level) > static_cast<int>(level)) return;
    kavio::pass_log_line(level, line);  // held while a call runs on this thread
}

// Never returns NULL, and the caller must not free the text. A code without a row gives "Unknown
// error code", which differs from the "Unknown error" of KAVIO_ERROR_UNKNOWN.
KAVIO_API const char* kavio_get_error_message(int32_t status) {
    for (const auto& row : kavio::kErrorTable) {
        if (row.code == status) return row.message;
    }
    return "Unknown error code";
}

KAVIO_API const char* kavio_last_error_message(void) { return kavio::last_error_cstr(); }

// For memory from the malloc family only; NULL is allowed and does nothing.
KAVIO_API void kavio_free(void* ptr) { std::free(ptr); }

KAVIO_API const char* kavio_version(void) { return kavio::build_config::kBridgeVersion; }

}  // extern "C"
