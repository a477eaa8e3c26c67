// The server's lifecycle and its common routing: loading the models, the
// HTTP settings and bounds, the API key, error bodies, the access log,
// /health and /v1/models.
#include "server.hpp"

#include <chrono>

#include <cpp-httplib/httplib.h>
#include <nlohmann/json.hpp>

#include "access_log.hpp"
#include "api_error.hpp"
#include "auth.hpp"
#include "server_context.hpp"

namespace kavio_serve {

using nlohmann::json;

struct Server::Http {
    httplib::Server server;
    int64_t started = 0;
};

ModelName model_name(const std::string& path) {
    ModelName name;
    name.path = path;
    const size_t slash = path.find_last_of('/');
    name.file_name = slash == std::string::npos ? path : path.substr(slash + 1);
    name.alias = name.file_name;
    const std::string suffix = ".gguf";
    if (name.alias.size() > suffix.size() &&
        name.alias.compare(name.alias.size() - suffix.size(), suffix.size(), suffix) == 0) {
        name.alias.resize(name.alias.size() - suffix.size());
    }
    return name;
}

bool ModelName::matches(const std::string& requested) const {
    return !path.empty() && (requested == alias || requested == file_name || requested == path);
}

void ServerContext::check_model(const std::string& requested, const ModelName& name, const char* endpoint) const {
    if (requested.empty() || name.matches(requested)) return;
    std::string message = "The model '" + requested + "' does not exist";
    if (!name.path.empty()) message += "; " + std::string(endpoint) + " serves '" + name.alias + "'";
    throw ApiError(404, message, "model", "invalid_request_error", "model_not_found");
}

Server::Server(const ServerOptions& options)
    : context_(std::make_unique<ServerContext>(options)), http_(std::make_unique<Http>()) {}

Server::~Server() {
    stop();
    http_.reset();
    for (EmbeddingModel* model : {&context_->embedding, &context_->rerank}) {
        if (model->handle != nullptr) model->thread->run([model] { kavio_embedding_destroy(model->handle); });
        model->handle = nullptr;
    }
    context_.reset(); // the pool destroys the generation handles
}

namespace {

int32_t open_embedding(const ServerOptions& options, const std::string& path, EmbeddingModel& model,
                       std::string& error) {
    if (path.empty()) return KAVIO_OK;
    kavio_EmbeddingCreateInput input{};
    input.model_path = path.c_str();
    input.plugin_id = options.plugin.c_str();
    input.device = options.device.empty() ? nullptr : options.device.c_str();
    model.thread = std::make_unique<ComputeThread>();
    int32_t status = KAVIO_OK;
    model.thread->run([&] {
        status = kavio_embedding_create(&input, &model.handle);
        if (status != KAVIO_OK) {
            error = "kavio_embedding_create(" + path + ") failed: " + kavio_get_error_message(status) + ": " +
                    kavio_last_error_message();
        }
    });
    if (status != KAVIO_OK) return status;
    model.name = model_name(path);
    return KAVIO_OK;
}

// Sends a refusal and names its reason (the limit, the field) in the log at
// warn level; no message holds the API key.
void refuse(const httplib::Request& request, httplib::Response& response, const ApiError& error) {
    if (kavio_log != nullptr && kavio_log_level <= KAVIO_LOG_WARN) {
        const std::string line = "kavio serve: " + request.method.substr(0, 16) + " " + request.path.substr(0, 256) +
                                 " refused with " + std::to_string(error.status) + ": " +
                                 std::string(error.what()).substr(0, 1024);
        kavio_log(KAVIO_LOG_WARN, line.c_str());
    }
    send_error(response, error);
}

json model_entry(const ModelName& name, int64_t created) {
    return {{"id", name.alias}, {"object", "model"}, {"created", created}, {"owned_by", "kavio"}};
}

} // namespace

int32_t Server::load() {
    ServerContext& c = *context_;
    std::string call;
    std::string detail;
    int32_t status = c.pool.create(&call, &detail);
    if (status != KAVIO_OK) {
        error_ = call + "(" + c.options.model + ") failed: " + kavio_get_error_message(status) + ": " + detail;
        return status;
    }
    c.generation_name = model_name(c.options.model);
    status = open_embedding(c.options, c.options.embedding_model, c.embedding, error_);
    if (status != KAVIO_OK) return status;
    return open_embedding(c.options, c.options.rerank_model, c.rerank, error_);
}

bool Server::bind() {
    ServerContext& c = *context_;
    httplib::Server& http = http_->server;
    http_->started = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();

    // Enough workers for every handle, every queued request and a few quick
    // ones (health, models, refusals); connections beyond wait in the
    // listen backlog.
    const size_t workers = static_cast<size_t>(c.options.parallel) + c.options.max_queue + 8;
    http.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    http.set_payload_max_length(c.options.max_body_bytes);
    http.set_read_timeout(c.options.read_timeout_s, 0);
    http.set_write_timeout(c.options.write_timeout_s, 0);
    http.set_keep_alive_max_count(100);

    http.set_pre_routing_handler([&c](const httplib::Request& request, httplib::Response& response) {
        access_begin();
        if (c.options.api_key.empty() || request.path == "/health") return httplib::Server::HandlerResponse::Unhandled;
        if (!bearer_matches(request.get_header_value("Authorization"), c.options.api_key)) {
            refuse(request, response, ApiError(401, "Incorrect or missing API key: send 'Authorization: Bearer KEY'", "",
                                          "authentication_error", "invalid_api_key"));
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http.set_error_handler([&c](const httplib::Request& request, httplib::Response& response) {
        if (!response.body.empty()) return;
        if (response.status == 413) {
            refuse(request, response, ApiError(413,
                                          "the request body is larger than the limit of " +
                                              std::to_string(c.options.max_body_bytes) + " bytes",
                                          "", "invalid_request_error", "request_too_large"));
        } else if (response.status == 404) {
            send_error(response, ApiError(404, "no route for " + request.method + " " + request.path, "",
                                          "invalid_request_error", "not_found"));
        } else {
            send_error(response, ApiError(response.status, httplib::status_message(response.status)));
        }
    });
    http.set_exception_handler([](const httplib::Request& request, httplib::Response& response,
                                  std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const ApiError& e) {
            refuse(request, response, e);
        } catch (const std::exception& e) {
            send_error(response, ApiError(500, e.what()));
        } catch (...) {
            send_error(response, ApiError(500, "unknown error"));
        }
    });
    http.set_logger([](const httplib::Request& request, const httplib::Response& response) {
        access_log(request.method, request.path, response.status);
    });

    http.Get("/health", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"status":"ok"})", "application/json");
    });
    const int64_t created = http_->started;
    http.Get("/v1/models", [&c, created](const httplib::Request&, httplib::Response& response) {
        json data = json::array({model_entry(c.generation_name, created)});
        if (c.embedding.handle != nullptr) data.push_back(model_entry(c.embedding.name, created));
        if (c.rerank.handle != nullptr) data.push_back(model_entry(c.rerank.name, created));
        response.set_content(json({{"object", "list"}, {"data", data}}).dump(), "application/json");
    });
    add_generation_routes(http, c);
    add_embedding_routes(http, c);

    if (c.options.port == 0) {
        port_ = http.bind_to_any_port(c.options.host);
    } else {
        port_ = http.bind_to_port(c.options.host, c.options.port) ? c.options.port : -1;
    }
    if (port_ < 0) {
        error_ = "cannot listen on " + c.options.host + ":" + std::to_string(c.options.port);
        return false;
    }
    return true;
}

void Server::run() { http_->server.listen_after_bind(); }

void Server::stop() {
    if (!context_) return;
    context_->stopping = true;
    context_->pool.close();
    if (http_) http_->server.stop();
}

std::vector<uint64_t> Server::slot_uses() const { return context_->pool.uses(); }

} // namespace kavio_serve
