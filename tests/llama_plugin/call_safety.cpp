/*
 * Starts the runtime inside a forked child, records its log and gathers failed checks as text for
 * the parent. The hook, on_line and lines_with share one mutex-guarded state, while each Verdict
 * collects findings that a body returns as its text. run_case forks the child and accepts only a
 * finished run with empty text. An action must be registered through on_line before the line that
 * should trigger it is logged.
 */
#include "call_safety.hpp"

#include <cstdlib>
#include <mutex>
#include <ostream>
#include <vector>

namespace llama_e2e {
namespace {

struct HookState {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::string marker;
    std::function<void()> action;
};

// Never destroyed: llama.cpp may log while the child exits.
HookState& hook_state() {
    static HookState* state = new HookState;
    return *state;
}

void recording_hook(kavio_LogLevel, const char* line) {
    HookState& state = hook_state();
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.lines.emplace_back(line);
        if (state.action && state.lines.back().find(state.marker) != std::string::npos) {
            // The swap empties the stored action while the lock is held, so it runs once even if
            // other threads log the marker or the action logs it again.
            action.swap(state.action);
        }
    }
    // Outside the hook's own lock: the calls it makes log lines of their own.
    if (action) action();
}

}  // namespace

void Verdict::expect(bool holds, const std::string& what) {
    if (!holds) text_ += what + "\n";
}

void Verdict::expect_status(int32_t status, int32_t want, const std::string& what) {
    expect(status == want, what + ": status " + std::to_string(status) + ", expected " +
                               std::to_string(want) + " (last error: \"" +
                               kavio_last_error_message() + "\")");
}

void Verdict::expect_error(const std::string& prefix, const std::string& what) {
    const std::string error = kavio_last_error_message();
    // rfind with position 0 tests for a prefix without searching the rest of the string.
    expect(error.rfind(prefix, 0) == 0,
           what + ": last error \"" + error + "\" does not start with \"" + prefix + "\"");
}

void prepare_runtime() {
    ::unsetenv("KAVIO_PLUGIN_PATH");
    ::setenv("KAVIO_FLASH_ATTENTION", "off", 1);
    // Installed before kavio_init, so lines logged during initialisation are recorded too.
    kavio_set_log(&recording_hook);
}

void start_runtime(Verdict& verdict) {
    prepare_runtime();
    verdict.expect_status(kavio_init(), KAVIO_OK, "kavio_init");
}

kavio_LLM* open_llm(Verdict& verdict, kavio_LlmCreateInput input) {
    kavio_LLM* handle = nullptr;
    verdict.expect_status(kavio_llm_create(&input, &handle), KAVIO_OK, "llm create");
    return handle;
}

void on_line(const std::string& marker, std::function<void()> action) {
    HookState& state = hook_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.marker = marker;
    // Replaces any action still waiting; there is one slot, and lines already recorded are not
    // searched.
    state.action = std::move(action);
}

int lines_with(const std::string& text) {
    HookState& state = hook_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    int count = 0;
    for (const std::string& line : state.lines) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

void PrintTo(const SafetyCase& c, std::ostream* os) { *os << c.name; }

void run_case(const std::function<std::string()>& body) {
    ChildLimits limits;
    limits.seconds = 90;
    const ChildRun run = run_in_child(body, limits);
    // Checked first, because a child that crashed or timed out has empty output as well and would
    // pass the comparison below.
    ASSERT_TRUE(run.finished) << run.ending;
    EXPECT_EQ(run.output, "");
}

}  // namespace llama_e2e
