// What the route handlers share: the settings, the generation pool, the
// embedding and rerank handles, the names the models answer to, and the
// shutdown flag.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compute_thread.hpp"
#include "handle_pool.hpp"
#include "kavio/kavio.h"
#include "request_watch.hpp"
#include "server_options.hpp"
#include "waiting_room.hpp"

namespace httplib {
class Server;
struct Request;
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

// An embedding or rerank handle; every call on it runs on its thread, one
// request at a time: the others wait for their turn with a seat of the
// server's waiting room.
struct EmbeddingModel {
    kavio_Embedding* handle = nullptr;
    ModelName name;
    std::unique_ptr<ComputeThread> thread; // set with the handle

    // A request's turn on the model; the next waiter's when it ends.
    class Turn {
    public:
        explicit Turn(EmbeddingModel& model) : model_(model) {}
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        EmbeddingModel& model_;
    };
    // Waits for the model (see wait_for_turn); throws ApiError.
    std::unique_ptr<Turn> acquire(const RequestWatch& watch, WaitingRoom& room, const char* endpoint);
    // Runs task on the model's thread for the watched request, cancelling
    // the running call (kavio_embedding_cancel) when the request ends.
    void run(const std::function<void()>& task, const RequestWatch& watch);
    // Wakes the waiters with 503 and refuses later requests.
    void close();

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    bool busy_ = false;
    bool closed_ = false;
};

struct ServerContext {
    explicit ServerContext(const ServerOptions& options_)
        : options(options_), pool(options), room(options.max_queue) {}
    ServerOptions options;
    HandlePool pool;
    WaitingRoom room; // requests waiting for any model
    ModelName generation_name;
    EmbeddingModel embedding;
    EmbeddingModel rerank;
    std::atomic<bool> stopping{false};

    // Throws ApiError 404 unless requested is "" or names the model.
    void check_model(const std::string& requested, const ModelName& name, const char* endpoint) const;
    // The watch of a request served on the calling thread.
    RequestWatch watch(const httplib::Request& request) const;
};

// Route registration, one file each.
void add_generation_routes(httplib::Server& http, ServerContext& context);
void add_embedding_routes(httplib::Server& http, ServerContext& context);

} // namespace kavio_serve
