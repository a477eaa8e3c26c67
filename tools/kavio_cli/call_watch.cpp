// What the kavio command shows and stops while a long call runs: progress
// bars on a terminal's standard error, and Ctrl-C turned into a cancel of the
// call in progress. The SIGINT handler only sets a flag and writes one byte
// to a pipe (both async-signal-safe); a watcher thread reads the byte and
// calls the cancel entry point, which takes a lock and so cannot run in the
// handler itself. The byte names the call that was running when Ctrl-C came,
// so a watcher that wakes late never cancels the call after it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include "cli.hpp"

namespace kavio_cli {

volatile std::sig_atomic_t g_interrupted = 0;

namespace {

int g_wake[2] = {-1, -1};  // the handler writes, the watcher reads

// The number of the CancelScope in force (low byte), read by the handler.
volatile std::sig_atomic_t g_scope = 0;

extern "C" void on_interrupt(int) {
    g_interrupted = 1;
    if (g_wake[1] >= 0) {
        const char byte = static_cast<char>(g_scope & 0xff);
        const ssize_t ignored = write(g_wake[1], &byte, 1);  // a full pipe already wakes the watcher
        (void)ignored;
    }
}

// The call Ctrl-C cancels; all NULL between calls.
struct Target {
    std::mutex mutex;
    unsigned serial = 0;  // numbers the CancelScopes
    kavio_LLM* llm = nullptr;
    kavio_VLM* vlm = nullptr;
    kavio_Embedding* embedding = nullptr;
};

Target& target() {
    static Target* state = new Target;  // used by the watcher until the process ends
    return *state;
}

void watch() {
    for (;;) {
        char byte = 0;
        const ssize_t n = read(g_wake[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        Target& t = target();
        std::lock_guard<std::mutex> lock(t.mutex);
        // Only the call that ran when Ctrl-C came; a cancel that comes
        // between calls is forgotten by the runtime.
        if (static_cast<unsigned char>(byte) != (t.serial & 0xffu)) continue;
        if (t.llm != nullptr) kavio_llm_cancel(t.llm);
        if (t.vlm != nullptr) kavio_vlm_cancel(t.vlm);
        if (t.embedding != nullptr) kavio_embedding_cancel(t.embedding);
    }
}

// The bar of the operation being reported, on standard error.
struct Bar {
    std::mutex mutex;
    bool open = false;  // a bar line is on the screen
    int32_t kind = 0;
    const void* handle = nullptr;
    int64_t last_done = -1;
    int64_t first_done = 0;
    std::chrono::steady_clock::time_point first_time;
};

Bar& bar() {
    static Bar state;
    return state;
}

// Prompts shorter than this are evaluated too quickly for a bar to help.
constexpr int64_t kPromptBarTokens = 256;

bool draw(void*, int32_t kind, const void* handle, int64_t done, int64_t total) {
    Bar& b = bar();
    std::lock_guard<std::mutex> lock(b.mutex);
    const auto now = std::chrono::steady_clock::now();
    if (kind != b.kind || handle != b.handle || done < b.last_done) {  // a new operation
        b.kind = kind;
        b.handle = handle;
        b.first_done = done;
        b.first_time = now;
    }
    b.last_done = done;
    if (kind == KAVIO_PROGRESS_PROMPT && total < kPromptBarTokens) return g_interrupted == 0;
    const double seconds = std::chrono::duration<double>(now - b.first_time).count();
    if (kind == KAVIO_PROGRESS_MODEL_LOAD) {
        std::fprintf(stderr, "\r\033[Kkavio: loading model %3lld%%", static_cast<long long>(total > 0 ? done * 100 / total : 0));
    } else if (kind == KAVIO_PROGRESS_PROMPT) {
        std::fprintf(stderr, "\r\033[Kkavio: prompt %lld/%lld tokens", static_cast<long long>(done),
                     static_cast<long long>(total));
        if (seconds > 0) {  // from the second report on
            std::fprintf(stderr, ", %.1f tokens/s", static_cast<double>(done - b.first_done) / seconds);
        }
    } else {
        std::fprintf(stderr, "\r\033[Kkavio: embedding %lld/%lld rows", static_cast<long long>(done),
                     static_cast<long long>(total));
    }
    b.open = done < total;
    if (!b.open) std::fputs("\r\033[K", stderr);  // the finished bar makes room for the output
    std::fflush(stderr);
    return g_interrupted == 0;  // Ctrl-C also stops a model load
}

}  // namespace

void install_interrupt_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (pipe(g_wake) == 0) {
            fcntl(g_wake[1], F_SETFL, O_NONBLOCK);
            std::thread(watch).detach();
        }
    });
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a read at the chat prompt returns
    sigaction(SIGINT, &action, nullptr);
}

void install_progress_bars() {
    if (isatty(STDERR_FILENO) != 0) kavio_set_progress(&draw, nullptr);
}

void end_progress_bar() {
    Bar& b = bar();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (b.open) std::fputs("\r\033[K", stderr);
    b.open = false;
    b.kind = 0;
    b.handle = nullptr;
    b.last_done = -1;
    std::fflush(stderr);
}

CancelScope::CancelScope(kavio_LLM* llm, kavio_VLM* vlm, kavio_Embedding* embedding) {
    Target& t = target();
    std::lock_guard<std::mutex> lock(t.mutex);
    ++t.serial;
    g_scope = static_cast<std::sig_atomic_t>(t.serial & 0xffu);
    t.llm = llm;
    t.vlm = vlm;
    t.embedding = embedding;
}

CancelScope::~CancelScope() {
    {
        Target& t = target();
        std::lock_guard<std::mutex> lock(t.mutex);
        t.llm = nullptr;
        t.vlm = nullptr;
        t.embedding = nullptr;
    }
    end_progress_bar();
}

}  // namespace kavio_cli
