// Shared pieces of the kavio command: option parsing, error reporting, device
// placement and the runtime session. Everything here talks to the runtime only
// through the C interface in kavio/kavio.h.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavio/kavio.h"

namespace kavio_cli {

// Exit codes of the program.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// A mistake on the command line; main() prints it with a hint and exits with 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One command-line option. Flags have no value_name; options with a value get
// it as the text after the option ("--ctx 512", "--ctx=512", "-n 8", "-n8").
struct Option {
    const char* long_name;  // without the leading "--"
    char short_name;        // 0 = none
    const char* value_name; // nullptr for a flag
    const char* help;
    std::function<void(const std::string&)> apply; // gets "" for a flag
};

// A subcommand's option table and help text.
class Command {
public:
    Command(std::string name, std::string usage, std::string summary);

    void add(Option option);

    // Applies the options in argv[first..argc). Returns false when help was
    // asked for (and printed to stdout). Throws UsageError.
    bool parse(int argc, char** argv, int first);

    void print_help(std::FILE* out) const;
    const std::string& name() const { return name_; }

private:
    const Option* find_long(const std::string& name) const;
    const Option* find_short(char name) const;

    std::string name_;
    std::string usage_;
    std::string summary_;
    std::vector<Option> options_;
};

// Number parsing for option values; the option name goes into the message.
int32_t parse_int(const std::string& option, const std::string& text, int64_t min, int64_t max);
float parse_float(const std::string& option, const std::string& text);
std::string read_file(const std::string& path); // throws std::runtime_error

// Options every subcommand that touches the runtime takes.
struct CommonOptions {
    std::string plugin = "llama_cpp";
    int log_level = KAVIO_LOG_WARN;
    std::string rpc_servers;  // --rpc: KAVIO_RPC_SERVERS for this run ("" = as set)
};
void add_common_options(Command& command, CommonOptions& options);

// How to place a model: --device NAME|ALIAS and --gpu-layers N.
struct DeviceOptions {
    std::string device;  // "" = automatic
    int32_t gpu_layers = -1; // all layers when a GPU takes them
    bool gpu_layers_given = false;
};
void add_device_options(Command& command, DeviceOptions& options);

// The create settings a device option turns into.
struct Placement {
    bool has_device = false;
    std::string device;
    int32_t n_gpu_layers = 0;
};

// Turns --device into create settings: an alias ("cpu", "gpu", "npu",
// "hybrid", "auto", any case) goes through kavio_resolve_device, anything
// else is a device name of the plugin. Returns a kavio status.
int32_t resolve_placement(const std::string& plugin, const DeviceOptions& options, Placement& out);
bool is_device_alias(const std::string& text);

// Name of a status code, e.g. "KAVIO_ERROR_FILE_NOT_FOUND".
const char* status_name(int32_t status);

// Prints "kavio: WHAT failed: NAME: message (last error)" to stderr and
// returns kExitFailure.
int report_failure(const char* what, int32_t status);

// kavio_init on construction (after setting the log level and, with --rpc,
// KAVIO_RPC_SERVERS), kavio_deinit on destruction. ok() tells whether the
// runtime started.
class Runtime {
public:
    explicit Runtime(const CommonOptions& options);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    bool ok() const { return status_ == KAVIO_OK; }
    int32_t status() const { return status_; }

private:
    int32_t status_;
};

// Set by SIGINT; generation callbacks return false once it is set.
extern volatile std::sig_atomic_t g_interrupted;
// Installs the SIGINT handler without SA_RESTART, so a blocking read returns;
// each SIGINT also cancels the call of the CancelScope in force (through a
// watcher thread: the cancel entry points are not async-signal-safe).
void install_interrupt_handler();
// Draws progress bars on standard error when it is a terminal (nothing
// otherwise): model loading, prompts of 256 tokens or more, embedding rows.
void install_progress_bars();
// Erases a bar left unfinished (a failed or cancelled call).
void end_progress_bar();

// While it lives, Ctrl-C cancels calls on these handles (NULL = none); when
// it ends, an unfinished bar is erased.
class CancelScope {
public:
    CancelScope(kavio_LLM* llm, kavio_VLM* vlm, kavio_Embedding* embedding);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;
};

// Subcommands: each returns the exit code and throws UsageError.
int run_generate(int argc, char** argv);
int run_chat(int argc, char** argv);
int run_vlm(int argc, char** argv);
int run_embed(int argc, char** argv);
int run_tokenize(int argc, char** argv);
int run_rerank(int argc, char** argv);
int run_devices(int argc, char** argv);
int run_plugins(int argc, char** argv);
int run_info(int argc, char** argv);
int run_serve(int argc, char** argv); // built with the server library only

} // namespace kavio_cli
