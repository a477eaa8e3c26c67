#include "placement/attention_choice.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "kavio/logging.hpp"
#include "placement/placement.hpp"

namespace kavio::llama_plugin {
namespace {

bool same_word(const char* value, const char* word) {
    for (; *value != '\0' && *word != '\0'; ++value, ++word) {
        if (std::tolower(static_cast<unsigned char>(*value)) != *word) return false;
    }
    return *value == '\0' && *word == '\0';
}

bool gpu_device(ggml_backend_dev_t device) {
    const enum ggml_backend_dev_type type = ggml_backend_dev_type(device);
    return type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU;
}

bool cpu_only(const Placement& placement, int32_t n_gpu_layers) {
    if (n_gpu_layers == 0) return true;
    if (!placement.devices.empty()) {
        for (ggml_backend_dev_t device : placement.devices) {
            if (device != nullptr && gpu_device(device)) return false;
        }
        return true;
    }
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        if (gpu_device(ggml_backend_dev_get(i))) return false;
    }
    return true;
}

// Times the shape on a thread of its own. ggml's CPU backend runs graphs with
// OpenMP, whose GNU runtime keeps a pool of workers per calling thread; a pool
// inherited through fork() has no threads behind it, so a parallel region on
// the caller's thread in a forked child waits for ever. A new thread starts
// with no pool, in a child as anywhere. No thread: nothing timed.
std::optional<AttentionTimes> time_on_own_thread(const AttentionShape& shape, int n_threads) {
    std::optional<AttentionTimes> times;
    try {
        std::thread timer([&] { times = time_attention_turn(shape, n_threads); });
        timer.join();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return times;
}

// The times of each head shape and thread count, measured once per process:
// every handle of a model takes the same path, and later creates pay nothing.
std::optional<AttentionTimes> measured_times(const AttentionShape& shape, int n_threads) {
    static std::mutex mutex;
    static std::map<std::pair<AttentionShape, int>, std::optional<AttentionTimes>> known;
    const std::lock_guard<std::mutex> lock(mutex);
    const auto key = std::make_pair(shape, n_threads);
    if (const auto found = known.find(key); found != known.end()) return found->second;
    return known[key] = time_on_own_thread(shape, n_threads);
}

}  // namespace

FlashAttention parse_flash_attention(const char* value) {
    if (value == nullptr || *value == '\0' || same_word(value, "auto")) return FlashAttention::automatic;
    if (same_word(value, "on")) return FlashAttention::on;
    if (same_word(value, "off")) return FlashAttention::off;
    const size_t length = std::strlen(value);
    KAVIO_WARN("llama_cpp: KAVIO_FLASH_ATTENTION='{}{}' is not on, off or auto; using auto",
               std::string(value, length < kMaxEchoedSetting ? length : kMaxEchoedSetting),
               length > kMaxEchoedSetting ? "..." : "");
    return FlashAttention::automatic;
}

FlashAttention flash_attention_from_environment() {
    return parse_flash_attention(std::getenv("KAVIO_FLASH_ATTENTION"));
}

bool flash_is_not_slower(const AttentionTimes& times) {
    return times.flash_us <= times.plain_us;
}

AttentionChoice choose_attention(FlashAttention setting, const Placement& placement, int32_t n_gpu_layers,
                                 const AttentionShape& shape, int n_threads) {
    switch (setting) {
        case FlashAttention::on:
            return {LLAMA_FLASH_ATTN_TYPE_ENABLED, "flash_attn=on (KAVIO_FLASH_ATTENTION=on)"};
        case FlashAttention::off:
            return {LLAMA_FLASH_ATTN_TYPE_DISABLED, "flash_attn=off (KAVIO_FLASH_ATTENTION=off)"};
        case FlashAttention::automatic:
            break;
    }
    if (!cpu_only(placement, n_gpu_layers)) {
        return {LLAMA_FLASH_ATTN_TYPE_AUTO, "flash_attn=auto (accelerator: llama.cpp decides)"};
    }
    const std::optional<AttentionTimes> times = measured_times(shape, n_threads);
    if (!times) return {LLAMA_FLASH_ATTN_TYPE_DISABLED, "flash_attn=off (CPU: no attention shape to time)"};
    const bool flash = flash_is_not_slower(*times);
    return {flash ? LLAMA_FLASH_ATTN_TYPE_ENABLED : LLAMA_FLASH_ATTN_TYPE_DISABLED,
            fmt::format("flash_attn={} (CPU, measured per layer and turn: plain {:.0f} us, flash {:.0f} us)",
                        flash ? "on" : "off", times->plain_us, times->flash_us)};
}

}  // namespace kavio::llama_plugin
