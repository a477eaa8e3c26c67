/*
 * Resolves a device alias into create settings through a fixed table of rules. The alias is
 * normalised first, so the table only needs lower-case names without surrounding blanks. The
 * output starts from cleared fields and the caller's own layer count, and the matching rule
 * overwrites only the fields it supplies. An alias without a rule fails with an error that lists
 * the accepted names.
 */
#include "device.hpp"

#include <cctype>
#include <cstring>
#include <new>

#include "bridge_support.hpp"
#include "kavio/kavio.h"
#include "kavio/logging.hpp"

namespace kavio {
namespace {

struct DeviceRule {
    const char* alias;
    const char* device;
    bool has_device;
    int32_t n_gpu_layers;
    bool has_n_gpu_layers;
    const char* note;
};

constexpr DeviceRule kRules[] = {
    {"cpu", "", false, 0, true, nullptr},
    {"gpu", "", false, 0, false, nullptr},
    {"npu", "", false, 0, false, "no NPU backend in this build; using the backend's default device"},
    {"hybrid", "", false, 0, false,
     "no hybrid scheduling in this build; using the backend's default device"},
};

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// NULL is read as empty text, so NULL, "", "  " and " Auto " all come back as "gpu".
std::string normalize_device_alias(const char* alias) {
    std::string text = alias != nullptr ? alias : "";
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_blank(text[begin])) ++begin;
    while (end > begin && is_blank(text[end - 1])) --end;
    text = text.substr(begin, end - begin);
    // The cast to unsigned char is required: std::tolower is undefined for negative values, which
    // bytes from 0x80 up have where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text.empty() || text == "auto") return "gpu";
    return text;
}

}  // namespace kavio

extern "C" KAVIO_API int32_t kavio_resolve_device(const kavio_ResolveDeviceInput* in,
                                                  kavio_ResolveDeviceOutput* out) {
    // Taken outside the lambda, where __func__ still names the entry point; inside, it would name
    // the lambda's call operator.
    const char* const entry = __func__;
    return kavio::bridge::shielded("runtime.resolve_device", KAVIO_ERROR_UNKNOWN, [&]() -> int {
        // Cleared before any check, so a refused call leaves NULL pointers in the output, not
        // leftovers.
        if (out != nullptr) {
            out->device = nullptr;
            out->n_gpu_layers = 0;
            out->note = nullptr;
        }
        if (out == nullptr || in == nullptr) {
            KAVIO_LOG_AS(entry, KAVIO_LOG_ERROR, "resolve_device: null input/output");
            kavio::set_last_error("runtime.resolve_device: input or output is NULL");
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        out->n_gpu_layers = in->n_gpu_layers;
        if (in->plugin_id == nullptr) {
            KAVIO_LOG_AS(entry, KAVIO_LOG_ERROR, "resolve_device: plugin_id is null");
            kavio::set_last_error("runtime.resolve_device: plugin_id is NULL");
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        const std::string alias = kavio::normalize_device_alias(in->alias);
        for (const auto& rule : kavio::kRules) {
            if (alias != rule.alias) continue;
            if (rule.has_device) out->device = strdup(rule.device);
            // For " CPU " with n_gpu_layers 99 the "cpu" rule matches and the result is 0; "gpu"
            // has no count of its own and keeps 99.
            if (rule.has_n_gpu_layers) out->n_gpu_layers = rule.n_gpu_layers;
            if (rule.note != nullptr) out->note = strdup(rule.note);
            return KAVIO_OK;
        }
        KAVIO_LOG_AS(entry, KAVIO_LOG_ERROR, "resolve_device: unknown alias '{}'", alias);
        kavio::set_last_error("runtime.resolve_device: unknown alias '" + alias +
                              "' (expected one of: cpu, gpu, npu, hybrid, auto)");
        return KAVIO_ERROR_UNKNOWN_DEVICE;
    });
}
