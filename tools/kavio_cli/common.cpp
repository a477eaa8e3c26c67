/*
 * Turns command-line text into checked settings and wraps the runtime's start, stop and error
 * reports for the subcommands. A subcommand fills a Command with options whose callbacks write
 * into its own structs, and parse() runs those callbacks in argument order, with bad input leaving
 * as a UsageError. The log level and RPC servers gathered that way must be in place before
 * kavio_init, so the Runtime constructor applies them first. Device settings pass through
 * resolve_placement, which either keeps a plugin's device name or asks the runtime to resolve an
 * alias. Runtime failures travel as status codes, which report_failure prints and turns into an
 * exit code.
 */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli.hpp"

namespace kavio_cli {

// ---------------------------------------------------------------------------
// Option parsing

Command::Command(std::string name, std::string usage, std::string summary)
    : name_(std::move(name)), usage_(std::move(usage)), summary_(std::move(summary)) {}

void Command::add(Option option) { options_.push_back(std::move(option)); }

// Matches the whole name only, so an abbreviation such as "--plug" is unknown. If two options
// share a name, the one added first wins.
const Option* Command::find_long(const std::string& name) const {
    for (const Option& option : options_) {
        if (name == option.long_name) return &option;
    }
    return nullptr;
}

const Option* Command::find_short(char name) const {
    for (const Option& option : options_) {
        // Options without a short form store 0 here, and the first test keeps them from ever
        // matching.
        if (option.short_name != 0 && option.short_name == name) return &option;
    }
    return nullptr;
}

// Each option takes effect as soon as it is read, so those before a mistake have already been
// applied when UsageError is thrown. When an option that assigns its value is repeated, the last
// one stands.
bool Command::parse(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        // Help is recognised only where an option may stand. In "--plugin -h" the "-h" has already
        // been consumed as the plugin's value and never gets here.
        if (arg == "-h" || arg == "--help") {
            print_help(stdout);
            return false;
        }
        const Option* option = nullptr;
        std::string shown; // the option as the user wrote it, for messages
        std::string value;
        bool has_inline_value = false;
        // The size test sends a bare "--" on to the last branch, where it is rejected as an
        // unexpected argument, as is a lone "-".
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            const size_t eq = arg.find('=');
            // For "--ctx=512", eq is 5, so the name is the 3 characters from position 2, "ctx",
            // and the value starts at position 6.
            const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            option = find_long(name);
            shown = "--" + name;
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                // Recorded apart from the text because "--ctx=" gives an empty value on purpose;
                // testing value.empty() instead would swallow the next argument.
                has_inline_value = true;
            }
        } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
            // Only one short option fits in an argument: the rest is its value, so "-n8" gives "8"
            // and "-n=8" gives "=8". Flags cannot be bundled; text after a flag's letter is an
            // error below.
            option = find_short(arg[1]);
            shown = arg.substr(0, 2);
            if (arg.size() > 2) {
                value = arg.substr(2);
                has_inline_value = true;
            }
        } else {
            throw UsageError("unexpected argument '" + arg + "'");
        }
        if (option == nullptr) throw UsageError("unknown option '" + shown + "'");
        if (option->value_name == nullptr) {
            if (has_inline_value) throw UsageError(shown + " takes no value");
        } else if (!has_inline_value) {
            if (i + 1 >= argc) throw UsageError(shown + " needs a value (" + option->value_name + ")");
            // The next argument is taken whatever it looks like, which is what lets "--gpu-layers
            // -1" work. Advancing i keeps the loop from reading the value as an option.
            value = argv[++i];
        }
        option->apply(value);
    }
    return true;
}

void Command::print_help(std::FILE* out) const {
    std::fprintf(out, "Usage: kavio %s %s\n\n%s\n\nOptions:\n", name_.c_str(), usage_.c_str(), summary_.c_str());
    for (const Option& option : options_) {
        // Four spaces stand in for "-x, ", so the long names line up whether or not there is a
        // short one.
        std::string left = option.short_name != 0 ? std::string("-") + option.short_name + ", " : "    ";
        left += std::string("--") + option.long_name;
        if (option.value_name != nullptr) left += std::string(" ") + option.value_name;
        std::fprintf(out, "  %-28s %s\n", left.c_str(), option.help);
    }
    // Added by hand because parse() handles help itself and no table entry exists for it.
    std::fprintf(out, "  %-28s %s\n", "-h, --help", "show this help");
}

// The range is checked in 64 bits before the result is narrowed, so callers must pass a min and
// max that fit in int32_t.
int32_t parse_int(const std::string& option, const std::string& text, int64_t min, int64_t max) {
    // strtoll reports overflow only through errno and does not clear it on success, so a leftover
    // value would fail a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // Empty text needs its own test: nothing is parsed and end points at the terminator, just as
    // after a complete number. For "12x", end stops at the "x" and the text is refused.
    if (text.empty() || *end != '\0' || errno != 0 || value < min || value > max) {
        throw UsageError(option + " expects a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", got '" + text + "'");
    }
    return static_cast<int32_t>(value);
}

float parse_float(const std::string& option, const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const float value = std::strtof(text.c_str(), &end);
    // "inf" and "nan" are valid input for strtof and leave errno alone, so isfinite has to turn
    // them away.
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(value)) {
        throw UsageError(option + " expects a number, got '" + text + "'");
    }
    return value;
}

// The path "-" reads standard input to its end. Files are opened in binary mode, so line endings
// arrive unchanged and callers split them themselves.
std::string read_file(const std::string& path) {
    std::ostringstream text;
    if (path == "-") {
        text << std::cin.rdbuf();
        return text.str();
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    // An empty file sets failbit on text because nothing was inserted, but str() still returns an
    // empty string, so empty input is no error.
    text << in.rdbuf();
    return text.str();
}

// ---------------------------------------------------------------------------
// Common options

namespace {

struct LevelName {
    const char* name;
    int level;
};
// "none" is the number just above KAVIO_LOG_ERROR, so it ranks past every named level;
// parse_log_level accepts the same number in digits.
constexpr LevelName kLevels[] = {
    {"trace", KAVIO_LOG_TRACE}, {"debug", KAVIO_LOG_DEBUG}, {"info", KAVIO_LOG_INFO},
    {"warn", KAVIO_LOG_WARN},   {"error", KAVIO_LOG_ERROR}, {"none", KAVIO_LOG_ERROR + 1},
};

// Names must be in lower case, unlike the device aliases.
int parse_log_level(const std::string& text) {
    for (const LevelName& level : kLevels) {
        if (text == level.name) return level.level;
    }
    // Only pure digits go on to parse_int, so "-1" or "warning" gets the message that lists the
    // names, while "9" gets the one about the range. The empty test is needed because all_of is
    // true for an empty string.
    const bool numeric = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    if (numeric) return parse_int("--log-level", text, KAVIO_LOG_TRACE, KAVIO_LOG_ERROR + 1);
    throw UsageError("--log-level expects trace, debug, info, warn, error, none or 0..5, got '" + text + "'");
}

} // namespace

// The callbacks hold a reference to options, so it must outlive every parse() of this command. The
// same goes for add_device_options.
void add_common_options(Command& command, CommonOptions& options) {
    command.add({"plugin", 0, "ID", "plugin to run on (default llama_cpp)",
                 [&options](const std::string& v) {
                     // Reached by "--plugin=" or a quoted empty argument, both of which count as a
                     // value for parse().
                     if (v.empty()) throw UsageError("--plugin needs a plugin id");
                     options.plugin = v;
                 }});
    command.add({"log-level", 0, "LEVEL", "trace, debug, info, warn (default), error, none, or 0..5",
                 [&options](const std::string& v) { options.log_level = parse_log_level(v); }});
    command.add({"rpc", 0, "HOST:PORT,...",
                 "also use the devices of these RPC servers (sets KAVIO_RPC_SERVERS for this run)",
                 [&options](const std::string& v) {
                     if (v.empty()) throw UsageError("--rpc needs host:port entries");
                     options.rpc_servers = v;
                 }});
}

void add_device_options(Command& command, DeviceOptions& options) {
    command.add({"device", 0, "NAME|ALIAS", "device name, or cpu, gpu, npu, hybrid, auto (default auto)",
                 [&options](const std::string& v) { options.device = v; }});
    command.add({"gpu-layers", 0, "N", "layers to offload to a GPU (-1 = all, the default)",
                 [&options](const std::string& v) {
                     options.gpu_layers = parse_int("--gpu-layers", v, -1, INT32_MAX);
                     // Lets a caller tell an explicit "-1" from the default, which is the same
                     // number.
                     options.gpu_layers_given = true;
                 }});
}

// ---------------------------------------------------------------------------
// Devices

namespace {

std::string lowercase(std::string text) {
    // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative, hence the cast.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

// Empty text is not an alias, although resolve_placement treats it like "auto"; callers that care
// about the difference can test for it here.
bool is_device_alias(const std::string& text) {
    static const char* const kAliases[] = {"cpu", "gpu", "npu", "hybrid", "auto"};
    const std::string lower = lowercase(text);
    return std::any_of(std::begin(kAliases), std::end(kAliases), [&](const char* a) { return lower == a; });
}

int32_t resolve_placement(const std::string& plugin, const DeviceOptions& options, Placement& out) {
    // Starting afresh means a failed lookup leaves no device from an earlier call, only the layer
    // count the user asked for.
    out = Placement{};
    out.n_gpu_layers = options.gpu_layers;
    // A device name is passed on as written, without asking the runtime, so KAVIO_OK here does not
    // mean that the device exists.
    if (!options.device.empty() && !is_device_alias(options.device)) {
        out.has_device = true;
        out.device = options.device;
        return KAVIO_OK;
    }
    kavio_ResolveDeviceInput in{};
    in.plugin_id = plugin.c_str();
    in.alias = options.device.empty() ? "auto" : options.device.c_str();
    in.n_gpu_layers = options.gpu_layers;
    kavio_ResolveDeviceOutput resolved{};
    const int32_t status = kavio_resolve_device(&in, &resolved);
    if (status == KAVIO_OK) {
        // No device in a successful answer leaves has_device false, which callers read as the
        // plugin's default.
        if (resolved.device != nullptr) {
            out.has_device = true;
            out.device = resolved.device;
        }
        out.n_gpu_layers = resolved.n_gpu_layers;
        if (resolved.note != nullptr) std::fprintf(stderr, "kavio: %s\n", resolved.note);
    }
    // Both strings belong to this function whatever the status was; out holds its own copy of the
    // device name, so it stays valid afterwards.
    kavio_free(resolved.device);
    kavio_free(resolved.note);
    return status;
}

// ---------------------------------------------------------------------------
// Status codes

const char* status_name(int32_t status) {
    switch (status) {
// Makes the case label and the returned text from one token, so the two cannot drift apart. The
// results are string literals and need no freeing.
#define KAVIO_CLI_STATUS(name) \
    case name:                 \
        return #name;
        KAVIO_CLI_STATUS(KAVIO_OK)
        KAVIO_CLI_STATUS(KAVIO_ERROR_UNKNOWN)
        KAVIO_CLI_STATUS(KAVIO_ERROR_INVALID_ARGUMENT)
        KAVIO_CLI_STATUS(KAVIO_ERROR_UNKNOWN_DEVICE)
        KAVIO_CLI_STATUS(KAVIO_ERROR_OUT_OF_MEMORY)
        KAVIO_CLI_STATUS(KAVIO_ERROR_FILE_NOT_FOUND)
        KAVIO_CLI_STATUS(KAVIO_ERROR_NOT_INITIALIZED)
        KAVIO_CLI_STATUS(KAVIO_ERROR_ALREADY_INITIALIZED)
        KAVIO_CLI_STATUS(KAVIO_ERROR_CANCELLED)
        KAVIO_CLI_STATUS(KAVIO_ERROR_NOT_SUPPORTED)
        KAVIO_CLI_STATUS(KAVIO_ERROR_PARAMETER_NOT_SUPPORTED)
        KAVIO_CLI_STATUS(KAVIO_ERROR_BUSY)
        KAVIO_CLI_STATUS(KAVIO_ERROR_NETWORK)
        KAVIO_CLI_STATUS(KAVIO_ERROR_HUB_AUTH_REQUIRED)
        KAVIO_CLI_STATUS(KAVIO_ERROR_HUB_MODEL_NOT_FOUND)
        KAVIO_CLI_STATUS(KAVIO_ERROR_HUB_RATE_LIMITED)
        KAVIO_CLI_STATUS(KAVIO_ERROR_HUB_SERVER)
        KAVIO_CLI_STATUS(KAVIO_ERROR_MANIFEST_PARSE)
        KAVIO_CLI_STATUS(KAVIO_ERROR_MODEL_LOAD)
        KAVIO_CLI_STATUS(KAVIO_ERROR_INVALID_MODEL_FORMAT)
        KAVIO_CLI_STATUS(KAVIO_ERROR_PLUGIN_LOAD)
        KAVIO_CLI_STATUS(KAVIO_ERROR_INVALID_PLUGIN)
        KAVIO_CLI_STATUS(KAVIO_ERROR_TOKENIZE)
        KAVIO_CLI_STATUS(KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED)
        KAVIO_CLI_STATUS(KAVIO_ERROR_GENERATION)
        KAVIO_CLI_STATUS(KAVIO_ERROR_PROMPT_TOO_LONG)
        KAVIO_CLI_STATUS(KAVIO_ERROR_IMAGE_LOAD)
        KAVIO_CLI_STATUS(KAVIO_ERROR_UNSUPPORTED_IMAGE_FORMAT)
        KAVIO_CLI_STATUS(KAVIO_ERROR_AUDIO_LOAD)
        KAVIO_CLI_STATUS(KAVIO_ERROR_UNSUPPORTED_AUDIO_FORMAT)
        KAVIO_CLI_STATUS(KAVIO_ERROR_MULTIMODAL_GENERATION)
        KAVIO_CLI_STATUS(KAVIO_ERROR_EMBEDDING)
        KAVIO_CLI_STATUS(KAVIO_ERROR_INVALID_EMBEDDING_OUTPUT)
#undef KAVIO_CLI_STATUS
    }
    // Reached by codes outside the list, so a new status needs a line above to be shown by name.
    return "KAVIO_STATUS_UNKNOWN";
}

int report_failure(const char* what, int32_t status) {
    const char* detail = kavio_last_error_message();
    std::fprintf(stderr, "kavio: %s failed: %s (%d): %s", what, status_name(status), static_cast<int>(status),
                 kavio_get_error_message(status));
    // The last-error text is optional; without it the line ends after the general message for the
    // status.
    if (detail != nullptr && detail[0] != '\0') std::fprintf(stderr, ": %s", detail);
    std::fputc('\n', stderr);
    return kExitFailure;
}

// ---------------------------------------------------------------------------
// Runtime session and interrupts

Runtime::Runtime(const CommonOptions& options) {
    // Set ahead of kavio_init so that messages from startup already follow the chosen level. The
    // constructor does not throw on a failed start: it reports it, and the caller must test ok()
    // before using the runtime.
    kavio_log_level = static_cast<kavio_LogLevel>(options.log_level);
    // The plugin reads the variable when it opens, inside kavio_init.
    if (!options.rpc_servers.empty()) ::setenv("KAVIO_RPC_SERVERS", options.rpc_servers.c_str(), 1);
    status_ = kavio_init();
    if (status_ != KAVIO_OK) report_failure("kavio_init", status_);
}

Runtime::~Runtime() {
    // Only a start that succeeded is undone. Handles must be destroyed before this object goes out
    // of scope, since the runtime shuts down here.
    if (status_ == KAVIO_OK) {
        const int32_t status = kavio_deinit();
        if (status != KAVIO_OK) report_failure("kavio_deinit", status);
    }
}

} // namespace kavio_cli
