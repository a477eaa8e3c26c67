// kavio devices, kavio plugins and kavio info.
#include <cstring>
#include <string>

#include "cli.hpp"

namespace kavio_cli {
namespace {

// The model kinds of kavio_get_plugin_modalities (KAVIO_MODALITY_* bits).
struct Modality {
    // A single-bit mask, so that several kinds can be combined in one value.
    uint32_t bit;
    const char* name;
};
// The order of this table is the order of the printed names. A bit without an entry here is left
// out of the output.
constexpr Modality kModalities[] = {{0x1u, "llm"}, {0x2u, "vlm"}, {0x4u, "embedding"}};

std::string modality_names(uint32_t bits) {
    std::string names;
    for (const Modality& modality : kModalities) {
        // For bits 0x5 the "vlm" entry is skipped and the result is "llm,embedding". If no entry
        // matches, the dash returned below keeps the output column from being empty.
        if ((bits & modality.bit) == 0) continue;
        if (!names.empty()) names += ",";
        names += modality.name;
    }
    return names.empty() ? "-" : names;
}

void print_bytes(const char* label, int64_t bytes) {
    // A negative size means that the value is not known, while 0 is printed as a real size. For
    // example, 3145728 bytes prints as 3.0 MiB.
    if (bytes < 0) {
        std::printf("%-18s unknown\n", label);
    } else {
        std::printf("%-18s %lld bytes (%.1f MiB)\n", label, static_cast<long long>(bytes),
                    static_cast<double>(bytes) / (1024.0 * 1024.0));
    }
}

// What a backend says of a handle's attention path: the part from "flash_attn="
// of its runtime statistics line, which is logged at info. The statistics are
// read with the threshold lowered to info and this hook in place; lines of the
// level the user asked for still reach the previous hook.
struct StatsLineCapture {
    // These are static because the log hook is a plain function without a user pointer, so it can
    // reach its state only this way. The text outlives the query and is printed later by run_info.
    static inline std::string attention;
    static inline kavio_LogFn previous = nullptr;
    static inline kavio_LogLevel shown = KAVIO_LOG_WARN;

    static void hook(kavio_LogLevel level, const char* line) {
        if (std::strstr(line, "runtime stats:") != nullptr) {
            if (const char* found = std::strstr(line, "flash_attn="); found != nullptr) {
                // Copies the rest of the line up to its newline, since the hook does not own the
                // line. If several lines match, the last one wins.
                attention.assign(found, std::strcspn(found, "\n"));
            }
        }
        // Uses the saved threshold, not the lowered one. With a saved level of warn, the info line
        // is captured but not shown; with info, it is captured and also passed on.
        if (level >= shown && previous != nullptr) previous(level, line);
    }
};

int32_t read_stats_and_attention(kavio_LLM* handle, kavio_LlmRuntimeStats& stats) {
    // Cleared so that a backend that logs no such line leaves it empty, and run_info then omits
    // the attention row.
    StatsLineCapture::attention.clear();
    StatsLineCapture::previous = kavio_log;
    // The current hook and level must be saved before either is changed, because the hook uses
    // both and they are restored from here.
    StatsLineCapture::shown = kavio_log_level;
    // Lowers the threshold only if it would hide info lines; a more detailed setting is kept, so
    // the user loses no output.
    if (kavio_log_level > KAVIO_LOG_INFO) kavio_log_level = KAVIO_LOG_INFO;
    kavio_set_log(&StatsLineCapture::hook);
    const int32_t status = kavio_llm_get_runtime_stats(handle, &stats);
    // Restored before the status is looked at, so a failed query does not leave the hook or the
    // lowered level in place.
    kavio_log_level = StatsLineCapture::shown;
    kavio_set_log(StatsLineCapture::previous);
    return status;
}

} // namespace

int run_devices(int argc, char** argv) {
    CommonOptions common;
    Command command("devices", "[--plugin ID]", "Lists the devices a plugin can run on, one per line: NAME<TAB>DESCRIPTION.");
    add_common_options(command, common);
    if (!command.parse(argc, argv, 2)) return kExitOk;

    Runtime runtime(common);
    if (!runtime.ok()) return kExitFailure;
    kavio_GetDeviceListInput input{common.plugin.c_str()};
    kavio_GetDeviceListOutput output{};
    const int32_t status = kavio_get_device_list(&input, &output);
    if (status != KAVIO_OK) return report_failure("kavio_get_device_list", status);
    for (int32_t i = 0; i < output.device_count; ++i) {
        // The whole description array may be null, and so may a single entry. Either way the tab
        // is still printed, so each line keeps two columns.
        const char* description = output.device_descriptions != nullptr ? output.device_descriptions[i] : nullptr;
        std::printf("%s\t%s\n", output.device_names[i], description != nullptr ? description : "");
    }
    // Only the two arrays are freed here, not the strings in them, and only after the loop has
    // read the last entry.
    kavio_free(static_cast<void*>(output.device_names));
    kavio_free(static_cast<void*>(output.device_descriptions));
    return kExitOk;
}

int run_plugins(int argc, char** argv) {
    CommonOptions common;
    Command command("plugins", "", "Lists the plugins the runtime found: ID<TAB>VERSION<TAB>MODEL KINDS.");
    add_common_options(command, common);
    if (!command.parse(argc, argv, 2)) return kExitOk;

    Runtime runtime(common);
    if (!runtime.ok()) return kExitFailure;
    kavio_PluginList list{};
    const int32_t status = kavio_get_plugin_list(&list);
    if (status != KAVIO_OK) return report_failure("kavio_get_plugin_list", status);
    int exit_code = kExitOk;
    for (int32_t i = 0; i < list.plugin_count; ++i) {
        const char* id = list.plugin_ids[i];
        const char* version = kavio_get_plugin_version(id);
        uint32_t bits = 0;
        const int32_t queried = kavio_get_plugin_modalities(id, &bits);
        // Both queries must succeed for a normal row. A plugin that fails still gets three
        // columns, and the loop goes on to the others.
        if (version == nullptr || queried != KAVIO_OK) {
            // A plugin that does not load: list it, say why and fail at the end.
            std::printf("%s\t-\t-\n", id);
            // If only the version is missing, queried is KAVIO_OK and would not describe a
            // failure, so the plugin load error is reported instead. A later plugin that loads
            // does not reset exit_code.
            exit_code = report_failure("loading plugin", queried != KAVIO_OK ? queried : KAVIO_ERROR_PLUGIN_LOAD);
            continue;
        }
        std::printf("%s\t%s\t%s\n", id, version, modality_names(bits).c_str());
    }
    kavio_free(static_cast<void*>(list.plugin_ids));
    return exit_code;
}

int run_info(int argc, char** argv) {
    CommonOptions common;
    std::string model;
    DeviceOptions device;
    Command command("info", "-m MODEL [options]",
                    "Loads a language model and prints facts about it and the memory it takes.");
    command.add({"model", 'm', "FILE", "GGUF model file (required)", [&](const std::string& v) { model = v; }});
    add_device_options(command, device);
    add_common_options(command, common);
    if (!command.parse(argc, argv, 2)) return kExitOk;
    if (model.empty()) throw UsageError("missing -m/--model");

    Runtime runtime(common);
    if (!runtime.ok()) return kExitFailure;
    Placement placement;
    int32_t status = resolve_placement(common.plugin, device, placement);
    if (status != KAVIO_OK) return report_failure("kavio_resolve_device", status);
    // The context size and thread counts stay 0, as in open_llm when the user gives neither
    // option.
    kavio_LlmCreateInput input{};
    input.model_path = model.c_str();
    input.n_gpu_layers = placement.n_gpu_layers;
    input.plugin_id = common.plugin.c_str();
    input.device = placement.has_device ? placement.device.c_str() : nullptr;
    kavio_LLM* handle = nullptr;
    status = kavio_llm_create(&input, &handle);
    if (status != KAVIO_OK) return report_failure("kavio_llm_create", status);

    const char* version = kavio_get_plugin_version(common.plugin.c_str());
    std::printf("%-18s %s\n", "model", model.c_str());
    std::printf("%-18s %s %s\n", "plugin", common.plugin.c_str(), version != nullptr ? version : "?");
    std::printf("%-18s %s\n", "runtime", kavio_version());
    kavio_LlmModelInfo info{};
    // The facts are optional: a backend that does not support this query just lacks these rows,
    // while another error is reported and the remaining output still follows.
    status = kavio_llm_get_model_info(handle, &info);
    if (status == KAVIO_OK) {
        std::printf("%-18s %d\n", "vocabulary", static_cast<int>(info.vocab_size));
        std::printf("%-18s %d\n", "bos token", static_cast<int>(info.bos_token));
        std::printf("%-18s %s\n", "adds bos", info.add_bos != 0 ? "yes" : "no");
    } else if (status != KAVIO_ERROR_PARAMETER_NOT_SUPPORTED) {
        report_failure("kavio_llm_get_model_info", status);
    }
    kavio_LlmRuntimeStats stats{};
    // Kept apart from status, so that the exit code below can take both queries into account.
    const int32_t stats_status = read_stats_and_attention(handle, stats);
    if (stats_status == KAVIO_OK) {
        std::printf("%-18s %s\n", "device", stats.device != nullptr ? stats.device : "?");
        if (!StatsLineCapture::attention.empty()) {
            std::printf("%-18s %s\n", "attention", StatsLineCapture::attention.c_str());
        }
        print_bytes("model memory", stats.model_bytes);
        // What llama.cpp's state functions report: the size of a KV-cache
        // save file (kavio_llm_save_kv_cache), not the context's memory.
        print_bytes("kv state to save", stats.context_bytes);
    } else if (stats_status != KAVIO_ERROR_PARAMETER_NOT_SUPPORTED) {
        report_failure("kavio_llm_get_runtime_stats", stats_status);
    }
    print_bytes("process resident", stats.resident_bytes);
    kavio_llm_destroy(handle);
    // A query that is not supported does not count as a failure. Unsupported model info with
    // working statistics gives kExitOk, while a real error in either one gives kExitFailure, even
    // though the other facts were printed.
    const bool failed = (status != KAVIO_OK && status != KAVIO_ERROR_PARAMETER_NOT_SUPPORTED) ||
                        (stats_status != KAVIO_OK && stats_status != KAVIO_ERROR_PARAMETER_NOT_SUPPORTED);
    return failed ? kExitFailure : kExitOk;
}

} // namespace kavio_cli
