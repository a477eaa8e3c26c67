// Devices on other machines: the RPC servers named by KAVIO_RPC_SERVERS are
// registered with ggml when the package opens, so their devices appear in the
// device list and can be named in the create records like local ones; and the
// watch that turns a server lost during a generation into an error status.
//
// The RPC protocol has no authentication or encryption: a server must only
// listen on a trusted network (kavio-rpc-server binds to 127.0.0.1 unless -H
// says otherwise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <ggml-backend.h>

namespace kavio::llama_plugin {

struct Placement;

// Most servers in KAVIO_RPC_SERVERS: ggml's own bound on RPC servers
// (GGML_RPC_MAX_SERVERS); a model's scheduler takes at most 16 devices anyway.
inline constexpr size_t kMaxRpcServers = 16;
// Longest entry: a host name of DNS's longest 253 bytes, ':' and a 5-digit port.
inline constexpr size_t kMaxRpcEndpointBytes = 259;
// Longest variable: the most entries at the longest length with their commas.
inline constexpr size_t kMaxRpcServersBytes = kMaxRpcServers * (kMaxRpcEndpointBytes + 1);
// The devices ggml's scheduler takes for one model (GGML_SCHED_MAX_BACKENDS,
// private to ggml): every registered non-CPU device may join a model, plus the
// CPU. A server whose devices would pass this is left out.
inline constexpr size_t kMaxSchedulerDevices = 16;

// The endpoints of a KAVIO_RPC_SERVERS value: comma-separated "host:port"
// entries (host a name or IPv4 address of letters, digits, '.' and '-'; port
// 1-65535), blanks around an entry ignored, repeated entries kept once.
// NULL or "" gives none. A malformed entry is skipped with a warning naming
// it (cut to 64 bytes); entries past kMaxRpcServers are skipped with a
// warning naming the limit; a value longer than kMaxRpcServersBytes gives
// none, with a warning naming that limit.
std::vector<std::string> parse_rpc_servers(const char* value);

// Registers with ggml the devices of each server of KAVIO_RPC_SERVERS that is
// not registered yet (ggml's registry persists while its library is loaded).
// A server that cannot be reached or answers with no devices is left out
// with a warning naming its endpoint; so is one that would give ggml's
// scheduler more than kMaxSchedulerDevices devices. Called when the package
// first opens; never fails.
void register_rpc_servers_from_environment();

// RPC connections that failed or were lost in this process so far (0 without
// ggml's RPC backend).
uint64_t rpc_lost_connections();

// True when device is served by an RPC server.
bool is_rpc_device(ggml_backend_dev_t device);

// True when a model with this placement and layer count may run on an RPC
// server: a device of its list is one, or llama.cpp picks among all devices
// (no list, layers to offload) and an RPC device is registered.
bool may_use_rpc(const Placement& placement, int32_t n_gpu_layers);

// Watches one generation of a handle that may use RPC servers: lost() tells
// whether an RPC connection was lost since the watch began. A lost server's
// last results read as zeros, so a generation must check this after each
// sampled token (its logits came from the server) before trusting it.
class RemoteWatch {
public:
    explicit RemoteWatch(bool remote) : remote_(remote), start_(remote ? rpc_lost_connections() : 0) {}
    bool lost() const { return remote_ && rpc_lost_connections() != start_; }
    // lost(), logged as an error under the prefix who ("llama_cpp", ...)
    // when true.
    bool lost_logged(const char* who) const;

private:
    bool remote_;
    uint64_t start_;
};

}  // namespace kavio::llama_plugin
