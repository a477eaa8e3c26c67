// The server's lifecycle and its common routing: loading the models, the
// HTTP settings and bounds, the API key, error bodies, the access log,
// /health and /v1/models, and the bounded shutdown.
#include "server.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <cpp-httplib/httplib.h>
#include <nlohmann/json.hpp>

#include "access_log.hpp"
#include "api_error.hpp"
#include "auth.hpp"
#include "front_server.hpp"
#include "image_files.hpp"
#include "server_context.hpp"

namespace kavio_serve {

using nlohmann::json;

namespace {

// The connection front's settings from the server's options. The workers
// serve whole requests only (slow clients wait in the front), so they are
// as many as can be busy at once: one per model handle, one per queue seat,
// and a few for quick answers (health, models, refusals).
HubSettings hub_settings(const ServerOptions& options) {
    HubSettings settings;
    settings.max_connections = options.max_connections;
    settings.head_timeout = std::chrono::seconds(options.head_timeout_s);
    settings.body_timeout = std::chrono::seconds(options.read_timeout_s);
    settings.write_timeout = std::chrono::seconds(options.write_timeout_s);
    settings.max_body_bytes = options.max_body_bytes;
    // At least 64 MiB, and never less than two bodies of the largest size: a limit of 10 MiB gives
    // 64 MiB, one of 100 MiB gives 200 MiB.
    settings.read_ahead_budget = std::max<size_t>(64u << 20, 2 * options.max_body_bytes);
    settings.max_requests_per_connection = std::max<size_t>(1, options.max_requests_per_connection);
    // For example, parallel 2 with an embedding model, no rerank model and max_queue 8 gives 3
    // handles and 3 + 8 + 4 = 15 workers. A parallel value below 1 counts as 1.
    const size_t handles = static_cast<size_t>(std::max<int32_t>(1, options.parallel)) +
                           (options.embedding_model.empty() ? 0 : 1) + (options.rerank_model.empty() ? 0 : 1);
    settings.workers = handles + options.max_queue + 4;
    return settings;
}

} // namespace

// Holds the HTTP side behind a pointer, so server.hpp needs no HTTP headers. mutex guards
// stop_requested and accept_ended, the two reasons for run() to wake, and changed announces either
// one.
struct Server::Http {
    explicit Http(const ServerOptions& options) : server(hub_settings(options)) {}
    FrontServer server;
    int64_t started = 0;
    std::mutex mutex;
    std::condition_variable changed;
    bool stop_requested = false;
    bool accept_ended = false;
};

Server::Server(const ServerOptions& options)
    : context_(std::make_unique<ServerContext>(options)), http_(std::make_unique<Http>(options)) {}

// The order matters. The HTTP side goes first because its route handlers hold references into the
// context; then the embedding handles are destroyed while their threads still exist; the context
// goes last.
Server::~Server() {
    stop();
    http_->server.stop(); // the listening socket, if run() never ran
    http_.reset();
    for (EmbeddingModel* model : {&context_->embedding, &context_->rerank}) {
        // Runs on the model's own compute thread, the one that open_embedding used to create the
        // handle. A model that was never loaded has a null handle and is skipped.
        if (model->handle != nullptr) model->thread->run([model] { kavio_embedding_destroy(model->handle); });
        model->handle = nullptr;
    }
    context_.reset(); // the pool destroys the generation handles
}

namespace {

int32_t open_embedding(const ServerOptions& options, const std::string& path, EmbeddingModel& model,
                       std::string& error) {
    // A model that is not configured counts as success. Its handle stays null, which is how
    // /v1/models and the destructor recognise it.
    if (path.empty()) return KAVIO_OK;
    kavio_EmbeddingCreateInput input{};
    input.model_path = path.c_str();
    input.plugin_id = options.plugin.c_str();
    input.device = options.device.empty() ? nullptr : options.device.c_str();
    model.thread = std::make_unique<ComputeThread>();
    int32_t status = KAVIO_OK;
    // The task writes to locals by reference and status is read right after, so this depends on
    // run() returning only once the task is done. The error text is fetched inside the task, on
    // the same thread as the failed call.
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

// Writes the error object with its status into a response.
void send_error(httplib::Response& response, const ApiError& error) {
    response.status = error.status;
    // A full queue or a closing server: the client may come back shortly.
    if (error.status == 503) response.set_header("Retry-After", "1");
    response.set_content(error_body(error), "application/json");
}

// Sends a refusal and names its reason (the limit, the field) in the log at
// warn level; no message holds the API key.
void refuse(const httplib::Request& request, httplib::Response& response, const ApiError& error) {
    // A 499 is logged at info level and never as a refusal, even when info logging is off.
    if (error.status == 499) {
        // Nobody reads the answer; the log says what became of the request.
        if (kavio_log != nullptr && kavio_log_level <= KAVIO_LOG_INFO) {
            // Method and path come from the client, so both are cut to keep the log line bounded.
            const std::string line = "kavio serve: " + request.method.substr(0, 16) + " " +
                                     request.path.substr(0, 256) +
                                     ": the client closed the connection; the request was cancelled";
            kavio_log(KAVIO_LOG_INFO, line.c_str());
        }
    } else if (kavio_log != nullptr && kavio_log_level <= KAVIO_LOG_WARN) {
        const std::string line = "kavio serve: " + request.method.substr(0, 16) + " " + request.path.substr(0, 256) +
                                 " refused with " + std::to_string(error.status) + ": " +
                                 std::string(error.what()).substr(0, 1024);
        kavio_log(KAVIO_LOG_WARN, line.c_str());
    }
    send_error(response, error);
}

// The id is the alias, one of the names that ModelName::matches accepts, so a client can send a
// listed id back as its model.
json model_entry(const ModelName& name, int64_t created) {
    return {{"id", name.alias}, {"object", "model"}, {"created", created}, {"owned_by", "kavio"}};
}

// A request the front hands over whole must say how long its body is:
// 411 without a length, 413 at once for a length past the limit (the body
// is not read).
std::optional<ApiError> framing_refusal(const httplib::Request& request, size_t max_body) {
    const bool chunked = request.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    if (request.has_header("Content-Length")) {
        // Checked before the chunked case, so a declared length counts even when both headers are
        // present. A length equal to the limit passes.
        if (request.get_header_value_u64("Content-Length") > max_body) {
            return ApiError(413, "the request body is larger than the limit of " + std::to_string(max_body) + " bytes",
                            "", "invalid_request_error", "request_too_large");
        }
    } else if (!chunked && request.method == "POST") {
        return ApiError(411, "a POST request needs a Content-Length header (or chunked transfer encoding)", "",
                        "invalid_request_error", "length_required");
    }
    return std::nullopt;
}

} // namespace

// Loads in a fixed order and stops at the first failure, with error_ filled in. Whatever was
// loaded by then stays in the context until the destructor releases it. The directory check comes
// first, so a wrong path fails before any model is loaded.
int32_t Server::load() {
    ServerContext& c = *context_;
    if (!c.options.media_dir.empty()) {
        const std::string real = real_media_dir(c.options.media_dir);
        if (real.empty()) {
            error_ = "--media-dir " + c.options.media_dir + " is not a directory";
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        // From here on the option holds the resolved directory instead of the path as given.
        c.options.media_dir = real;
    }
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

// Expects load() to have run, since the generation name comes from there. Handlers are all
// registered before the socket is bound, and the ones that need the context capture it by
// reference, so it must outlive the HTTP server.
bool Server::bind() {
    ServerContext& c = *context_;
    httplib::Server& http = http_->server;
    http_->started = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();

    // Covers bodies whose size is not declared: a chunked request passes framing_refusal, and the
    // library answers 413 once the bytes read exceed this limit.
    http.set_payload_max_length(c.options.max_body_bytes);
    http.set_pre_routing_handler([&c](const httplib::Request& request, httplib::Response& response) {
        // Comes before any check so that refused requests are begun in the access log too.
        access_begin();
        // Framing is checked before the key, so an oversized body gets 413 even without a valid
        // key. /health skips the key but not this check.
        if (const auto refusal = framing_refusal(request, c.options.max_body_bytes)) {
            refuse(request, response, *refusal);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (c.options.api_key.empty() || request.path == "/health") return httplib::Server::HandlerResponse::Unhandled;
        if (!bearer_matches(request.get_header_value("Authorization"), c.options.api_key)) {
            refuse(request, response, ApiError(401, "Incorrect or missing API key: send 'Authorization: Bearer KEY'", "",
                                          "authentication_error", "invalid_api_key"));
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http.set_error_handler([&c](const httplib::Request& request, httplib::Response& response) {
        // The library also calls this handler for error responses that already have a body, such
        // as those written by refuse(). Returning here keeps their message; only bare statuses get
        // a body below.
        if (!response.body.empty()) return;
        if (response.status == 413) {
            refuse(request, response, ApiError(413,
                                          "the request body is larger than the limit of " +
                                              std::to_string(c.options.max_body_bytes) + " bytes",
                                          "", "invalid_request_error", "request_too_large"));
        } else if (response.status == 404) {
            send_error(response, ApiError(404, "no route for " + request.method.substr(0, 16) + " " +
                                                   request.path.substr(0, 256),
                                          "", "invalid_request_error", "not_found"));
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

    // Touches no model, so an "ok" says that HTTP requests are being answered, not that a
    // generation would succeed.
    http.Get("/health", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"status":"ok"})", "application/json");
    });
    // Copied into the lambda, so every model in the list reports the same time, that of the bind()
    // call.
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
        // Returns the chosen port, or a negative value on failure. The other branch maps its bool
        // to the same convention, so one check serves both.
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

// Needs a successful bind(), because the acceptor only listens on the socket bound there.
// Accepting happens on a second thread, while this one sleeps until a stop is requested or
// accepting ends.
void Server::run() {
    Http& h = *http_;
    ConnectionHub& hub = h.server.hub();
    hub.start();
    std::thread acceptor([&h] {
        h.server.listen_after_bind();
        {
            // The flag changes under the mutex so that the notification cannot fall between the
            // waiter's test and its sleep and be lost.
            std::lock_guard<std::mutex> lock(h.mutex);
            h.accept_ended = true;
        }
        h.changed.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(h.mutex);
        // Testing the flags first means a stop() made before run() is not missed. accept_ended
        // covers a listener that ends by itself, when no stop() would ever wake this thread.
        h.changed.wait(lock, [&h] { return h.stop_requested || h.accept_ended; });
    }
    // Shutting down: the running requests were cancelled by stop() (their
    // watches see the flag); the answers in progress get the grace period to
    // finish writing, then every write ends.
    stop();
    // The deadline counts from this moment: with a grace of 5 seconds, drain gets a time 5 seconds
    // from now. Only then is the listener stopped, which must come before join(), since the
    // acceptor thread returns only when listening ends.
    hub.drain(Clock::now() + std::chrono::seconds(context_->options.shutdown_grace_s));
    h.server.stop();
    acceptor.join();
    hub.finish();
}

void Server::stop() {
    if (!context_) return;
    ServerContext& c = *context_;
    // Set before the queues are closed and their waiters woken, so that a request that wakes
    // already sees the shutdown in its watch and reports it instead of a lost client.
    c.stopping = true;
    c.pool.close();
    c.embedding.close();
    c.rerank.close();
    if (!http_) return;
    http_->server.hub().begin_shutdown();
    {
        std::lock_guard<std::mutex> lock(http_->mutex);
        http_->stop_requested = true;
    }
    // Wakes run(), which carries out the rest of the shutdown. This method does not wait for it.
    http_->changed.notify_all();
}

std::vector<uint64_t> Server::slot_uses() const { return context_->pool.uses(); }

size_t Server::open_connections() const { return http_->server.hub().open_connections(); }

size_t Server::requests_in_progress() const { return http_->server.hub().requests_in_progress(); }

} // namespace kavio_serve
