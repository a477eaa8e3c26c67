// Device-alias resolution through kavio_resolve_device.
//
// Input: one control byte, four bytes of n_gpu_layers (little endian), then
// the alias and the plugin id separated by a NUL byte.
//   bit 0  no input record     bit 1  no output record
//   bit 2  NULL plugin_id      bit 3  NULL alias
//
// Checked against an independent reading of the alias table: the status, the
// forced or passed-through layer count, the notes, that outputs are cleared
// on every failure, and that the thread's last error is left alone.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device.hpp"
#include "errors.hpp"
#include "kavio/kavio.h"
#include "utf8_check.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

std::string normalized(const std::string& alias) {
    const char* blanks = " \t\r\n";
    const std::size_t begin = alias.find_first_not_of(blanks);
    if (begin == std::string::npos) return "gpu";
    const std::size_t end = alias.find_last_not_of(blanks);
    std::string text = alias.substr(begin, end - begin + 1);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text == "auto" ? "gpu" : text;
}

void quiet(kavio_LogLevel, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavio_set_log(&quiet);  // log lines are still formatted, just not printed
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const unsigned control = data[0];
    int32_t layers = 0;
    std::memcpy(&layers, data + 1, sizeof(layers));
    std::vector<std::string> fields =
        kavio_fuzz::split_at_nul(reinterpret_cast<const char*>(data + 5), size - 5);
    const std::string alias = fields[0];
    const std::string plugin = fields.size() > 1 ? fields[1] : "llama_cpp";

    kavio_ResolveDeviceInput in{};
    in.plugin_id = (control & 0x04u) != 0 ? nullptr : plugin.c_str();
    in.alias = (control & 0x08u) != 0 ? nullptr : alias.c_str();
    in.n_gpu_layers = layers;
    kavio_ResolveDeviceOutput out{};
    std::memset(&out, 0xA5, sizeof(out));
    const bool give_in = (control & 0x01u) == 0;
    const bool give_out = (control & 0x02u) == 0;

    kavio::set_last_error("planted");
    const int32_t status = kavio_resolve_device(give_in ? &in : nullptr, give_out ? &out : nullptr);
    // Its own outcome: "" after success, its own text after a failure.
    const std::string error = kavio_last_error_message();
    check(status == KAVIO_OK ? error.empty() : error.rfind("runtime.resolve_device: ", 0) == 0);

    if (give_out && !give_in) check(out.device == nullptr && out.note == nullptr);
    if (!give_in || !give_out || in.plugin_id == nullptr) {
        check(status == KAVIO_ERROR_INVALID_ARGUMENT);
        if (give_out) check(out.device == nullptr && out.note == nullptr);
        return 0;
    }

    const std::string name = normalized(in.alias != nullptr ? alias : "");
    check(kavio::normalize_device_alias(in.alias) == name);
    if (name != "cpu" && name != "gpu" && name != "npu" && name != "hybrid") {
        check(status == KAVIO_ERROR_UNKNOWN_DEVICE);
        check(out.device == nullptr && out.note == nullptr);
        return 0;
    }
    check(status == KAVIO_OK);
    check(out.device == nullptr);  // every alias leaves the device to the backend
    check(out.n_gpu_layers == (name == "cpu" ? 0 : layers));
    check((out.note != nullptr) == (name == "npu" || name == "hybrid"));
    kavio_free(out.device);
    kavio_free(out.note);
    return 0;
}
