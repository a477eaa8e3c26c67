// What the route handlers share: the settings, the generation pool, the
// embedding and rerank handles, the names the models answer to, and the
// shutdown flag.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compute_thread.hpp"
#include "handle_pool.hpp"
#include "kavio/kavio.h"
#include "server_options.hpp"

namespace httplib {
class Server;
}

namespace kavio_serve {

// The names a loaded model answers to: its alias (the file name without
// ".gguf", shown in /v1/models), the file name, and the path as given.
struct ModelName {
    std::string alias;
    std::string file_name;
    std::string path;
    bool matches(const std::string& requested) const;
};
ModelName model_name(const std::string& path);

// An embedding or rerank handle; every call on it runs on its thread, one at
// a time.
struct EmbeddingModel {
    kavio_Embedding* handle = nullptr;
    ModelName name;
    std::unique_ptr<ComputeThread> thread; // set with the handle
};

struct ServerContext {
    explicit ServerContext(const ServerOptions& options_) : options(options_), pool(options) {}
    ServerOptions options;
    HandlePool pool;
    ModelName generation_name;
    EmbeddingModel embedding;
    EmbeddingModel rerank;
    std::atomic<bool> stopping{false};

    // Throws ApiError 404 unless requested is "" or names the model.
    void check_model(const std::string& requested, const ModelName& name, const char* endpoint) const;
};

// Route registration, one file each.
void add_generation_routes(httplib::Server& http, ServerContext& context);
void add_embedding_routes(httplib::Server& http, ServerContext& context);

} // namespace kavio_serve
