/*
 * Registers the RPC servers named in an environment variable as ggml devices, and tells later
 * whether a placement may use such devices or a connection was lost. The variable is parsed into
 * distinct, checked endpoints; each is then contacted, counted against the device limit and
 * registered. The RPC functions are looked up by name in ggml's registry, so a build without that
 * backend gets a warning instead of a link error. Registered devices live in ggml's global
 * registry, which is the state these functions share.
 */
#include "placement/rpc_servers.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kavio/logging.hpp"
#include "placement/attention_choice.hpp"
#include "placement/placement.hpp"

namespace kavio::llama_plugin {
namespace {

constexpr const char* kVariable = "KAVIO_RPC_SERVERS";
constexpr const char* kRpcRegistry = "RPC";

// Keeps a long setting from flooding the log; the three dots come on top of the limit.
std::string echoed(const std::string& text) {
    if (text.size() <= kMaxEchoedSetting) return text;
    return text.substr(0, kMaxEchoedSetting) + "...";
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Narrows a half-open range from both ends; text of blanks alone gives an empty string.
std::string trimmed(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
}

// "host:port" as ggml's RPC client parses it (first ':' splits; IPv4 only).
bool valid_endpoint(const std::string& entry) {
    if (entry.size() > kMaxRpcEndpointBytes) return false;
    const size_t colon = entry.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::string host = entry.substr(0, colon);
    const std::string port = entry.substr(colon + 1);
    if (!std::all_of(host.begin(), host.end(), host_char)) return false;
    // At most five digits, so strtol cannot overflow; 99999 gets this far and fails the range
    // check below. A second colon, as in "h:1:2", leaves "1:2" as the port and fails the digit
    // check.
    if (port.empty() || port.size() > 5) return false;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    const long number = std::strtol(port.c_str(), nullptr, 10);
    return number >= 1 && number <= 65535;
}

// The name ggml gives the registry of one server's devices.
std::string registry_name(const std::string& endpoint) { return "RPC[" + endpoint + "]"; }

// Lets registration run again without adding the same server twice.
bool registered(const std::string& endpoint) {
    const std::string name = registry_name(endpoint);
    for (size_t i = 0; i < ggml_backend_reg_count(); ++i) {
        const char* reg_name = ggml_backend_reg_name(ggml_backend_reg_get(i));
        if (reg_name != nullptr && name == reg_name) return true;
    }
    return false;
}

// Registered devices that a model's scheduler may take besides the CPU.
size_t scheduler_devices() {
    size_t count = 0;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        if (ggml_backend_dev_type(ggml_backend_dev_get(i)) != GGML_BACKEND_DEVICE_TYPE_CPU) ++count;
    }
    return count;
}

// Null when the backend is absent or does not export the name, so callers test the result before
// calling it. Function must match the exported signature, as the cast checks nothing.
template <typename Function>
Function rpc_proc(const char* name) {
    ggml_backend_reg_t rpc = ggml_backend_reg_by_name(kRpcRegistry);
    if (rpc == nullptr) return nullptr;
    return reinterpret_cast<Function>(ggml_backend_reg_get_proc_address(rpc, name));
}

}  // namespace

std::vector<std::string> parse_rpc_servers(const char* value) {
    std::vector<std::string> endpoints;
    if (value == nullptr || value[0] == '\0') return endpoints;
    const size_t length = std::strlen(value);
    // An overlong value is dropped whole rather than cut, since a cut could fall inside an entry
    // and leave a different endpoint that still looks valid.
    if (length > kMaxRpcServersBytes) {
        KAVIO_WARN("llama_cpp: {} is {} bytes long, over the limit of {} ({} servers of at most {} bytes); "
                   "no RPC server is used",
                   kVariable, length, kMaxRpcServersBytes, kMaxRpcServers, kMaxRpcEndpointBytes);
        return endpoints;
    }
    const std::string text(value, length);
    size_t start = 0;
    // The <= lets a trailing comma yield a last, empty entry, which is warned about. For "h:1,"
    // the second round starts at 4, the text's size, reads "" and moves start to 5, which ends the
    // loop.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string entry = trimmed(text.substr(start, comma - start));
        start = comma + 1;
        if (!valid_endpoint(entry)) {
            KAVIO_WARN("llama_cpp: {} entry '{}' is not host:port (host name or IPv4 address, port 1-65535, "
                       "at most {} bytes); skipped",
                       kVariable, echoed(entry), kMaxRpcEndpointBytes);
            continue;
        }
        // Tested before the limit, so repeating a server already listed neither uses a place nor
        // triggers the warning below.
        if (std::find(endpoints.begin(), endpoints.end(), entry) != endpoints.end()) continue;
        if (endpoints.size() == kMaxRpcServers) {
            KAVIO_WARN("llama_cpp: {} names more than {} servers; '{}' and the entries after it are skipped",
                       kVariable, kMaxRpcServers, echoed(entry));
            break;
        }
        endpoints.push_back(entry);
    }
    return endpoints;
}

void register_rpc_servers_from_environment() {
    const std::vector<std::string> endpoints = parse_rpc_servers(std::getenv(kVariable));
    if (endpoints.empty()) return;
    using AddServer = ggml_backend_reg_t (*)(const char* endpoint);
    auto add_server = rpc_proc<AddServer>("ggml_backend_rpc_add_server");
    if (add_server == nullptr) {
        KAVIO_WARN("llama_cpp: {} is set, but this llama.cpp build has no RPC backend; ignored", kVariable);
        return;
    }
    for (const std::string& endpoint : endpoints) {
        if (registered(endpoint)) continue;
        // Connects, asks for the device count and disconnects; an unreachable
        // server answers no devices (ggml's client is patched not to abort).
        ggml_backend_reg_t server = add_server(endpoint.c_str());
        // A null registry and one without devices are treated alike; the loop goes on, so one dead
        // server does not keep out the others.
        const size_t count = server != nullptr ? ggml_backend_reg_dev_count(server) : 0;
        if (count == 0) {
            KAVIO_WARN("llama_cpp: RPC server {} cannot be reached or has no devices; its devices are left out",
                       endpoint);
            continue;
        }
        // Counted afresh for each server, because every registration below adds to it.
        const size_t used = scheduler_devices();
        // The 1 is the CPU, which scheduler_devices leaves out: 3 registered and 2 offered compare
        // 6 with the limit. A server is taken with all its devices or not at all.
        if (used + count + 1 > kMaxSchedulerDevices) {
            KAVIO_WARN("llama_cpp: RPC server {} has {} device(s), which with the {} registered would pass ggml's "
                       "limit of {} devices per model (the CPU included); its devices are left out",
                       endpoint, count, used, kMaxSchedulerDevices);
            continue;
        }
        // Done after both checks, so a rejected server adds nothing to the registry that other
        // code lists and counts.
        ggml_backend_register(server);
        KAVIO_LOG(KAVIO_LOG_INFO, "llama_cpp: RPC server {} registered with {} device(s)", endpoint, count);
    }
}

uint64_t rpc_lost_connections() {
    using LostConnections = uint64_t (*)();
    // Looked up on the first call and kept for the life of the process, including a null result,
    // which makes the count a constant 0.
    static const LostConnections lost = rpc_proc<LostConnections>("ggml_backend_rpc_lost_connections");
    return lost != nullptr ? lost() : 0;
}

bool RemoteWatch::lost_logged(const char* who) const {
    if (!lost()) return false;
    KAVIO_ERROR("{}: an RPC server of this model was lost during the call; its results are not used", who);
    return true;
}

bool is_rpc_device(ggml_backend_dev_t device) {
    if (device == nullptr) return false;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
    const char* name = reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
    return name != nullptr && std::strcmp(name, kRpcRegistry) == 0;
}

bool may_use_rpc(const Placement& placement, int32_t n_gpu_layers) {
    // A non-empty list decides alone, whatever the layer count. Its closing nullptr is harmless
    // here, since is_rpc_device answers false for null.
    if (!placement.devices.empty()) {
        return std::any_of(placement.devices.begin(), placement.devices.end(), is_rpc_device);
    }
    if (n_gpu_layers == 0) return false;
    // With an empty list and layers to offload, llama.cpp picks from the registered devices, so
    // one RPC device among them is enough for a yes.
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        if (is_rpc_device(ggml_backend_dev_get(i))) return true;
    }
    return false;
}

}  // namespace kavio::llama_plugin
