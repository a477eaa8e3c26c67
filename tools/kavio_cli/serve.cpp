// kavio serve: runs the HTTP server of tools/serve until SIGINT or SIGTERM.
// The signal handler only writes a byte to a pipe; a thread reading it stops
// the server, which finishes or cancels the running requests; then the
// handles are destroyed and the runtime is shut down.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "cli.hpp"
#include "server.hpp"

namespace kavio_cli {
namespace {

// Sets up and runs one HTTP server from command-line options, and turns a stop signal into an
// orderly end. Options are collected first; then come the pipe and signal handlers, the runtime,
// the device placement, the model load, the port and finally the serving loop on the calling
// thread. The pipe links the handler to the watcher thread: the handler writes to index 1, the
// watcher blocks reading index 0 and then calls stop(). It must exist before the handlers are
// installed.
int g_signal_pipe[2] = {-1, -1};

// Runs in signal context, where few calls are allowed; write() is one of them, while code that
// takes locks could deadlock. run_serve also calls it directly to wake the watcher.
extern "C" void on_stop_signal(int) {
    // write() may change errno, and the interrupted code could be about to read it, so the old
    // value is put back.
    const int saved = errno;
    const char byte = 1;
    (void)!::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

int run_serve(int argc, char** argv) {
    CommonOptions common;
    common.log_level = KAVIO_LOG_INFO; // the access log is at info
    DeviceOptions device;
    kavio_serve::ServerOptions options;
    // Held in MiB because --max-body is given in MiB; a default of 16777216 bytes becomes 16 here
    // and is shifted back after parsing.
    int64_t body_mib = static_cast<int64_t>(options.max_body_bytes >> 20);
    Command command("serve", "-m MODEL [options]",
                    "Serves a model over HTTP with OpenAI-compatible endpoints: POST /v1/chat/completions,\n"
                    "/v1/completions, /v1/embeddings, /v1/rerank; GET /v1/models, /health. Listens on\n"
                    "127.0.0.1 unless --host says otherwise. With --api-key (or the environment variable\n"
                    "KAVIO_API_KEY, which keeps the key out of the process list) every request but\n"
                    "/health must send 'Authorization: Bearer KEY'.\n"
                    "Image parts may name local files only with --media-dir, and only files inside that\n"
                    "directory (after links and '..' are resolved); any refused file gets the same error.\n"
                    "Limits: a request head must arrive within 5 s (also the keep-alive idle time), a body\n"
                    "within --timeout; at most --max-connections connections (503 beyond), --queue waiting\n"
                    "requests across all models (503 beyond), 16 images and 64 MiB of images per request,\n"
                    "JSON nested at most 160 deep. A request whose client disconnects is cancelled, also\n"
                    "while it waits. SIGINT or SIGTERM stops it: new connections and requests get 503,\n"
                    "running requests are cancelled (a stream cut short ends with an error event, not\n"
                    "[DONE]), answers in progress get 5 s to finish writing, then it exits.");
    command.add({"model", 'm', "FILE", "GGUF language model (required)",
                 [&](const std::string& v) { options.model = v; }});
    command.add({"mmproj", 0, "FILE", "multimodal projector: chat messages may carry images",
                 [&](const std::string& v) { options.mmproj = v; }});
    command.add({"chat-template", 0, "FILE", "chat template file instead of the model's (Jinja or a built-in format)",
                 [&](const std::string& v) { options.chat_template_file = v; }});
    command.add({"media-dir", 0, "DIR", "image parts may name files inside DIR (default: local files are refused)",
                 [&](const std::string& v) { options.media_dir = v; }});
    command.add({"embedding-model", 0, "FILE", "GGUF embedding model for /v1/embeddings",
                 [&](const std::string& v) { options.embedding_model = v; }});
    command.add({"rerank-model", 0, "FILE", "GGUF reranking model for /v1/rerank",
                 [&](const std::string& v) { options.rerank_model = v; }});
    command.add({"host", 0, "ADDR", "address to listen on (default 127.0.0.1)",
                 [&](const std::string& v) { options.host = v; }});
    command.add({"port", 0, "N", "port (default 8080; 0 = any free port)",
                 [&](const std::string& v) { options.port = parse_int("--port", v, 0, 65535); }});
    command.add({"parallel", 0, "N", "requests generated at once, as sequences of one context (default 1, at most 64)",
                 [&](const std::string& v) { options.parallel = parse_int("--parallel", v, 1, 64); }});
    command.add({"ctx", 0, "N", "context size of each sequence in tokens (default 4096)",
                 [&](const std::string& v) { options.n_ctx = parse_int("--ctx", v, 16, INT32_MAX); }});
    command.add({"threads", 0, "N", "CPU threads of the generation context (default: the hardware threads)",
                 [&](const std::string& v) { options.n_threads = parse_int("--threads", v, 0, 1024); }});
    command.add({"max-connections", 0, "N", "connections open at once before 503 (default 512)",
                 [&](const std::string& v) { options.max_connections = static_cast<size_t>(parse_int("--max-connections", v, 1, 65536)); }});
    command.add({"queue", 0, "N", "requests that may wait for a busy model before 503 (default 64, at most 1024)",
                 [&](const std::string& v) { options.max_queue = static_cast<size_t>(parse_int("--queue", v, 0, 1024)); }});
    command.add({"max-body", 0, "MIB", "largest request body in MiB (default 16)",
                 [&](const std::string& v) { body_mib = parse_int("--max-body", v, 1, 1024); }});
    command.add({"timeout", 0, "SECONDS", "time to read a request body, and for each write (default 60)", [&](const std::string& v) {
                     options.read_timeout_s = options.write_timeout_s = parse_int("--timeout", v, 1, 3600);
                 }});
    command.add({"api-key", 0, "KEY", "require this bearer key (or set KAVIO_API_KEY)",
                 [&](const std::string& v) { options.api_key = v; }});
    add_device_options(command, device);
    add_common_options(command, common);
    // The access log needs info; the option text says so through the default.
    if (!command.parse(argc, argv, 2)) return kExitOk;
    // Checked after parsing, so that a parse that returns false, which ends with success, does not
    // demand a model. The exception leaves for main before the pipe, the handlers or the runtime
    // exist.
    if (options.model.empty()) throw UsageError("missing -m/--model");
    options.max_body_bytes = static_cast<size_t>(body_mib) << 20;
    // A key given by option wins; the environment is read only when the option left none.
    if (options.api_key.empty()) {
        const char* key = std::getenv("KAVIO_API_KEY");
        if (key != nullptr) options.api_key = key;
    }
    options.plugin = common.plugin;

    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
    // Zeroed, so sa_flags lacks SA_RESTART: a blocking call that a signal interrupts may fail with
    // EINTR, which the watcher's read loop allows for.
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // From here on SIGINT no longer kills the process, and SIGTERM follows on the next line. A
    // signal that arrives while the models load leaves its byte in the pipe, and the watcher acts
    // on it once it starts.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Writing to a connection the client has closed would otherwise end the process; now the write
    // fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    // Declared outside the server's block, so the server is destroyed first and the runtime after
    // it.
    Runtime runtime(common);
    if (!runtime.ok()) return kExitFailure;
    Placement placement;
    int32_t status = resolve_placement(common.plugin, device, placement);
    if (status != KAVIO_OK) return report_failure("kavio_resolve_device", status);
    options.device = placement.has_device ? placement.device : "";
    options.n_gpu_layers = placement.n_gpu_layers;

    int exit_code = kExitOk;
    {
        kavio_serve::Server server(options);
        // Loading comes before binding, so no client can connect while the models are still being
        // read. Both early returns also precede the watcher thread, so they leave no running
        // thread behind.
        status = server.load();
        if (status != KAVIO_OK) {
            std::fprintf(stderr, "kavio serve: %s\n", server.error().c_str());
            return kExitFailure;
        }
        if (!server.bind()) {
            std::fprintf(stderr, "kavio serve: %s\n", server.error().c_str());
            return kExitFailure;
        }
        // The port comes from the server, since with --port 0 the options hold 0 and not the port
        // in use.
        std::fprintf(stderr, "kavio serve: listening on http://%s:%d\n", options.host.c_str(), server.port());
        std::thread watcher([&server] {
            char byte = 0;
            // An interrupted read is repeated; a byte, end of file or another error ends the wait.
            while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
            }
            server.stop();
        });
        server.run();
        // The loop also ends on its own (a failed accept): wake the watcher.
        on_stop_signal(0);
        // The watcher holds a reference to the server, and destroying a joinable thread terminates
        // the program, so it must end before this block does. After a stop by signal the second
        // byte may just stay in the pipe.
        watcher.join();
        std::fprintf(stderr, "kavio serve: stopped\n");
    }
    return exit_code;
}

} // namespace kavio_cli
