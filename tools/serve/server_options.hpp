// Settings of a kavio server: the models it serves, where it listens, and the
// bounds it puts on every request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavio_serve {

struct ServerOptions {
    std::string plugin = "llama_cpp";
    std::string model;           // GGUF language model (required)
    std::string mmproj;          // projector: the pool holds VLM handles then
    std::string chat_template_file; // "" = the model's chat template
    std::string embedding_model; // serves /v1/embeddings
    std::string rerank_model;    // serves /v1/rerank
    std::string host = "127.0.0.1";
    int port = 8080; // 0 = any free port (see Server::port())
    int32_t parallel = 1;     // generation handles, the sequences of one context
    int32_t n_ctx = 4096;     // cells of each sequence; bounds max_tokens
    int32_t n_threads = 0;    // of the generation context; 0 = the hardware threads
    std::string device;       // "" = automatic; else a device name of the plugin
    int32_t n_gpu_layers = 0;
    std::string api_key;      // "" = no key; else "Authorization: Bearer KEY"

    // Local image files (file:// URLs and paths in image parts) are read
    // only from this directory, and only files whose real path lies inside
    // it; "" = local files are refused.
    std::string media_dir;

    // Bounds of a request. Each refusal names its limit.
    size_t max_body_bytes = 16u << 20; // 413 beyond it
    size_t max_messages = 4096;        // chat messages per request
    size_t max_stop_strings = 16;      // "stop" entries
    size_t max_inputs = 2048;          // embeddings inputs / rerank documents
    size_t max_media_parts = 16;       // image and audio parts per request
    size_t max_media_bytes = 64u << 20; // bytes of a request's images together
    size_t max_queue = 64;             // requests waiting for a busy model; 503 beyond
    int read_timeout_s = 60;           // reading a request body, in all
    int write_timeout_s = 60;          // each write of a response (a stalled reader)

    // Bounds of connections.
    size_t max_connections = 512; // open at once; beyond, 503 and closed at once
    int head_timeout_s = 5;       // a request's line and headers must arrive within this,
                                  // counted from the connection's start or its last answer
                                  // (so also the keep-alive idle time)
    size_t max_requests_per_connection = 100; // keep-alive
    int shutdown_grace_s = 5;     // stop(): time the answers in progress get to finish writing
};

} // namespace kavio_serve
