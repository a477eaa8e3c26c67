// The model names a request may use, a request's watch, and the turns of
// requests on the embedding and rerank models.
#include "server_context.hpp"

#include <cpp-httplib/httplib.h>

#include "json_fields.hpp"

namespace kavio_serve {

// "/models/a.gguf" gives file_name "a.gguf" and alias "a"; a path without a slash is its own file
// name.
ModelName model_name(const std::string& path) {
    ModelName name;
    name.path = path;
    const size_t slash = path.find_last_of('/');
    name.file_name = slash == std::string::npos ? path : path.substr(slash + 1);
    name.alias = name.file_name;
    const std::string suffix = ".gguf";
    // Strictly longer, so a file named just ".gguf" keeps its name instead of getting an empty
    // alias.
    if (name.alias.size() > suffix.size() &&
        name.alias.compare(name.alias.size() - suffix.size(), suffix.size(), suffix) == 0) {
        name.alias.resize(name.alias.size() - suffix.size());
    }
    return name;
}

bool ModelName::matches(const std::string& requested) const {
    // An empty path means no model is loaded, and then no name matches.
    return !path.empty() && (requested == alias || requested == file_name || requested == path);
}

void ServerContext::check_model(const std::string& requested, const ModelName& name, const char* endpoint) const {
    // A request that names no model is accepted and uses the endpoint's own.
    if (requested.empty() || name.matches(requested)) return;
    std::string message = "The model " + brief_text(requested) + " does not exist";
    if (!name.path.empty()) message += "; " + std::string(endpoint) + " serves '" + name.alias + "'";
    throw ApiError(404, message, "model", "invalid_request_error", "model_not_found");
}

RequestWatch ServerContext::watch(const httplib::Request& request) const {
    // Holds references to the request and to the stopping flag, so the watch must not outlive
    // either.
    return RequestWatch{[&request] { return request.is_connection_closed(); }, &stopping};
}

// Ending the Turn frees the model, on exceptions too. The lock is released before notifying so
// that a woken waiter can take it at once.
EmbeddingModel::Turn::~Turn() {
    {
        std::lock_guard<std::mutex> lock(model_.mutex_);
        model_.busy_ = false;
    }
    model_.freed_.notify_all();
}

std::unique_ptr<EmbeddingModel::Turn> EmbeddingModel::acquire(const RequestWatch& watch, WaitingRoom& room,
                                                               const char* endpoint) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto pick = [this]() { return !busy_; };
    wait_for_turn(lock, freed_, closed_, pick, watch, room, std::string("the model of ") + endpoint + " is busy");
    // Still under the lock, so no other request can see the model free in between. If the wait
    // throws, busy_ is left as it was.
    busy_ = true;
    return std::make_unique<Turn>(*this);
}

void EmbeddingModel::run(const std::function<void()>& task, const RequestWatch& watch) {
    thread->run(task, watch, [this] { kavio_embedding_cancel(handle); });
}

void EmbeddingModel::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    freed_.notify_all();
}

} // namespace kavio_serve
