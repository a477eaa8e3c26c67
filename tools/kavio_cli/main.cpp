// kavio: the command-line host of the kavio runtime.
#include <cstdio>
#include <cstring>
#include <exception>

#include "cli.hpp"

namespace {

// Turns the first command-line argument into a call of one subcommand, and its outcome into the
// process exit code. One table of names, functions and summaries feeds both the help text and the
// dispatch, so the two cannot drift apart. Main answers help and version requests itself, then
// runs the row whose name matches; a standard exception from that function becomes a message on
// stderr and an exit code here.
struct Subcommand {
    const char* name;
    // Gets the whole command line, so the command's own name is argv[1] and its options start at
    // argv[2]; the result is the exit code.
    int (*run)(int, char**);
    const char* summary;
};

// A build without KAVIO_CLI_HAS_SERVE has no serve row, so there 'kavio serve' ends as an unknown
// command.
constexpr Subcommand kSubcommands[] = {
    {"generate", kavio_cli::run_generate, "generate text from a prompt, streamed to stdout"},
    {"chat", kavio_cli::run_chat, "talk with a model, one message per line on stdin"},
    {"vlm", kavio_cli::run_vlm, "generate text from a prompt with images or audio"},
    {"tokenize", kavio_cli::run_tokenize, "print a prompt's token ids and pieces"},
    {"embed", kavio_cli::run_embed, "turn texts or token ids into vectors (JSON)"},
    {"rerank", kavio_cli::run_rerank, "score documents against a query (JSON)"},
    {"devices", kavio_cli::run_devices, "list the devices of a plugin"},
    {"plugins", kavio_cli::run_plugins, "list the plugins the runtime found"},
    {"info", kavio_cli::run_info, "load a language model and describe it"},
#if defined(KAVIO_CLI_HAS_SERVE)
    {"serve", kavio_cli::run_serve, "serve models over HTTP with OpenAI-compatible endpoints"},
#endif
};

void print_help(std::FILE* out) {
    std::fputs("Usage: kavio COMMAND [options]\n\nRuns language models through the kavio runtime.\n\nCommands:\n", out);
    for (const Subcommand& command : kSubcommands) std::fprintf(out, "  %-10s %s\n", command.name, command.summary);
    std::fputs("\n'kavio COMMAND --help' describes a command's options. 'kavio --version' prints the version.\n", out);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        print_help(stderr);
        return kavio_cli::kExitUsage;
    }
    const char* name = argv[1];
    if (std::strcmp(name, "-h") == 0 || std::strcmp(name, "--help") == 0 || std::strcmp(name, "help") == 0) {
        print_help(stdout);
        return kavio_cli::kExitOk;
    }
    if (std::strcmp(name, "--version") == 0) {
        std::printf("kavio %s\n", kavio_version());
        return kavio_cli::kExitOk;
    }
    for (const Subcommand& command : kSubcommands) {
        if (std::strcmp(name, command.name) != 0) continue;
        // Handlers are tried in order, so UsageError stands before the general one: it exits with
        // kExitUsage and points to the command's help, while other exceptions exit with
        // kExitFailure.
        try {
            return command.run(argc, argv);
        } catch (const kavio_cli::UsageError& error) {
            std::fprintf(stderr, "kavio %s: %s\nTry 'kavio %s --help'.\n", name, error.what(), name);
            return kavio_cli::kExitUsage;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "kavio %s: %s\n", name, error.what());
            return kavio_cli::kExitFailure;
        }
    }
    std::fprintf(stderr, "kavio: unknown command '%s'\nTry 'kavio --help'.\n", name);
    return kavio_cli::kExitUsage;
}
