// Log hooks that call into the library, or take a lock of their own, for
// lines the runtime and the plugin make while they hold locks: deinit's
// refusal (the lifecycle lock), plugin discovery's warning (the plugin
// directory's lock, also during the first create, which opens the plugin)
// and the plugin's detokenize error (the handle's lock). Before, the hook ran
// under those locks: a hook calling back hung on a lock its own thread held,
// and a hook taking its own mutex deadlocked against a thread holding that
// mutex while it waited for the directory. Now each call's lines reach the
// hook after the call has released every lock. Each case runs in a forked
// child with a time bound (call_safety.hpp).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "call_safety.hpp"
#include "plugin_session.hpp"

namespace llama_e2e {
namespace {

namespace fs = std::filesystem;

// The hook lists plugins and devices, and creates and destroys a handle.
void expect_queries_work(Verdict& v) {
    kavio_PluginList list{};
    v.expect_status(kavio_get_plugin_list(&list), KAVIO_OK, "plugin list from the hook");
    v.expect(list.plugin_count == 1 && std::string(list.plugin_ids[0]) == kPluginId,
             "the plugin list from the hook misses llama_cpp");
    kavio_free(list.plugin_ids);
    const kavio_GetDeviceListInput in{kPluginId};
    kavio_GetDeviceListOutput devices{};
    v.expect_status(kavio_get_device_list(&in, &devices), KAVIO_OK, "device list from the hook");
    kavio_free(devices.device_names);
    kavio_free(devices.device_descriptions);
    kavio_LLM* handle = open_llm(v, create_input(fixture("oracle.gguf")));
    v.expect_status(kavio_llm_destroy(handle), KAVIO_OK, "destroy from the hook");
}

std::string hook_calls_init_and_deinit_on_the_deinit_refusal() {
    Verdict v;
    start_runtime(v);
    kavio_LLM* handle = open_llm(v, create_input(fixture("oracle.gguf")));
    on_line("cannot deinit while", [&] {
        v.expect_status(kavio_init(), KAVIO_ERROR_ALREADY_INITIALIZED, "init from the hook");
        v.expect_error("runtime.init: ", "init from the hook");
        v.expect_status(kavio_deinit(), KAVIO_ERROR_BUSY, "deinit from the hook");
    });
    v.expect_status(kavio_deinit(), KAVIO_ERROR_BUSY, "deinit with a handle open");
    v.expect(kavio_last_error_message() ==
                 std::string("runtime.deinit: cannot deinit while 1 model handle(s) remain open"),
             std::string("deinit's last error: ") + kavio_last_error_message());
    v.expect(lines_with("cannot deinit while") == 2, "expected two refusal lines");
    v.expect_status(kavio_llm_destroy(handle), KAVIO_OK, "destroy");
    v.expect_status(kavio_deinit(), KAVIO_OK, "deinit after the destroy");
    return v.text();
}

// A plugin root with the plugin's directory and a dangling link.
std::string root_with_a_dangling_link() {
    const fs::path root = temp_path("safety_root");
    fs::remove_all(root);
    fs::create_directories(root);
    fs::create_directory_symlink(fs::path(KAVIO_PLUGIN_FILE).parent_path(), root / "llama_cpp");
    fs::create_symlink(root / "nothing here", root / "broken");
    return root.string();
}

std::string hook_uses_the_library_on_a_discovery_warning() {
    Verdict v;
    prepare_runtime();
    const std::string root = root_with_a_dangling_link();
    ::setenv("KAVIO_PLUGIN_PATH", root.c_str(), 1);
    on_line("skipped: cannot resolve it", [&] {
        expect_queries_work(v);
        v.expect_status(kavio_deinit(), KAVIO_OK, "deinit from the hook");
    });
    v.expect_status(kavio_init(), KAVIO_OK, "init with a dangling link in the root");
    v.expect(lines_with("broken skipped: cannot resolve it") == 1, "no warning for the dangling link");
    // The hook deinitialised the runtime; it starts again.
    v.expect_status(kavio_init(), KAVIO_OK, "init after the hook's deinit");
    return v.text();
}

std::string hook_uses_the_library_on_the_first_create_warning() {
    Verdict v;
    start_runtime(v);
    ::setenv("KAVIO_FLASH_ATTENTION", "bogus", 1);  // read when the plugin opens
    on_line("KAVIO_FLASH_ATTENTION='bogus'", [&] {
        expect_queries_work(v);
        // The create whose line this is has made its handle by now.
        v.expect_status(kavio_deinit(), KAVIO_ERROR_BUSY, "deinit from the hook");
    });
    kavio_LLM* handle = open_llm(v, create_input(fixture("oracle.gguf")));
    v.expect(handle != nullptr && kavio_last_error_message() == std::string(),
             std::string("the create's last error: ") + kavio_last_error_message());
    v.expect(lines_with("KAVIO_FLASH_ATTENTION='bogus'") == 1, "no warning for the setting");
    return v.text();
}

// The detokenize error is logged under the handle's lock; the hook gets it
// after the call and may use the handle.
std::string hook_calls_the_handle_of_its_line() {
    Verdict v;
    start_runtime(v);
    kavio_LLM* handle = open_llm(v, create_input(fixture("oracle.gguf")));
    int32_t reset = KAVIO_ERROR_UNKNOWN;
    on_line("is outside the vocabulary", [&] { reset = kavio_llm_reset(handle); });
    const int32_t ids[] = {1, 1 << 30};
    const kavio_DetokenizeInput input{ids, 2, 0};
    kavio_DetokenizeOutput output{};
    v.expect_status(kavio_llm_detokenize(handle, &input, &output), KAVIO_ERROR_INVALID_ARGUMENT,
                    "detokenize of an id outside the vocabulary");
    v.expect_error("llm.detokenize: ", "detokenize of an id outside the vocabulary");
    v.expect_status(reset, KAVIO_OK, "reset from the log hook");
    return v.text();
}

const SafetyCase kCases[] = {
    {"CallsInitAndDeinitOnTheDeinitRefusal", hook_calls_init_and_deinit_on_the_deinit_refusal},
    {"UsesTheLibraryOnADiscoveryWarning", hook_uses_the_library_on_a_discovery_warning},
    {"UsesTheLibraryOnTheFirstCreateWarning", hook_uses_the_library_on_the_first_create_warning},
    {"CallsTheHandleOfItsLine", hook_calls_the_handle_of_its_line},
};

class LogHookUnderLocks : public ::testing::TestWithParam<SafetyCase> {};

TEST_P(LogHookUnderLocks, GetsTheLineAfterTheLocksAreReleased) { run_case(GetParam().body); }

INSTANTIATE_TEST_SUITE_P(Cases, LogHookUnderLocks, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SafetyCase>& info) {
                             return std::string(info.param.name);
                         });

// A thread-safe hook, as kavio.h asks, that takes the host's own mutex for
// one line: the warning the first create logs while it opens the plugin
// under the directory's lock. Another thread holds that mutex and lists the
// plugins as soon as the line has reached the hook.
std::atomic<bool> g_line_reached{false};
std::mutex g_host_mutex;

void host_hook(kavio_LogLevel, const char* line) {
    if (std::string(line).find("KAVIO_FLASH_ATTENTION='bogus'") == std::string::npos) return;
    g_line_reached = true;
    std::lock_guard<std::mutex> lock(g_host_mutex);
}

std::string hook_with_its_own_mutex_across_two_threads() {
    Verdict v;
    start_runtime(v);
    ::setenv("KAVIO_FLASH_ATTENTION", "bogus", 1);
    kavio_set_log(&host_hook);
    std::atomic<bool> holding{false};
    std::atomic<bool> created{false};
    int32_t listed = KAVIO_ERROR_UNKNOWN;
    std::thread lister([&] {
        std::lock_guard<std::mutex> lock(g_host_mutex);
        holding = true;
        while (!g_line_reached && !created) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        kavio_PluginList list{};
        listed = kavio_get_plugin_list(&list);
        kavio_free(list.plugin_ids);
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kavio_LLM* handle = open_llm(v, create_input(fixture("oracle.gguf")));
    created = true;
    lister.join();
    v.expect(g_line_reached, "the warning never reached the hook");
    v.expect_status(listed, KAVIO_OK, "plugin list on the thread holding the host's mutex");
    v.expect_status(kavio_llm_destroy(handle), KAVIO_OK, "destroy");
    return v.text();
}

TEST(LogHookWithItsOwnMutex, DoesNotDeadlockAgainstAThreadHoldingIt) {
    run_case(hook_with_its_own_mutex_across_two_threads);
}

}  // namespace
}  // namespace llama_e2e
