// A streamed generation: the generation runs on its handle's thread and hands
// its pieces through a bounded buffer to the HTTP thread, which writes them as
// server-sent events. The HTTP thread waits for the first piece (or the end)
// before it answers, so a request the model refuses (a prompt beyond the
// context) still gets its error status instead of a stream. The request's
// watch is looked at while the HTTP thread waits: a client that leaves or a
// server that shuts down cancels the generation, also during the prompt.
#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api_error.hpp"
#include "generation.hpp"
#include "request_watch.hpp"

namespace kavio_serve {

class StreamJob {
public:
    // Starts the generation. The lease goes back to the pool as soon as the
    // generation ends, whoever is still reading. watch must stay valid for
    // the job's life (the HTTP request outlives its stream).
    StreamJob(std::unique_ptr<Lease> lease, PreparedPrompt prompt, GenerationRequest request, int32_t n_ctx,
              RequestWatch watch);
    // Cancels the generation and waits for it to end.
    ~StreamJob();
    StreamJob(const StreamJob&) = delete;
    StreamJob& operator=(const StreamJob&) = delete;

    // Waits until a piece is buffered or the generation ended.
    void wait_started();

    // Takes the buffered pieces, waiting for at least one or the end. Returns
    // false once the generation ended and nothing is left.
    bool take(std::string& pieces);

    // Stops the generation (at its next piece, or inside its prompt).
    void cancel();

    // After take() returned false: the result, or the error that ended it.
    const GenerationResult& result() const { return result_; }
    const std::optional<ApiError>& error() const { return error_; }
    // The server's shutdown cut the generation short: the answer is not
    // complete.
    bool cut_by_shutdown() const { return cut_by_shutdown_; }
    // Whether any piece was produced (the stream has started).
    bool produced() const;

private:
    bool push(const char* piece);
    void run(std::unique_ptr<Lease> lease, PreparedPrompt prompt, GenerationRequest request, int32_t n_ctx);
    // Waits on changed_ until done(), looking at the watch meanwhile.
    template <typename Done>
    void wait_watching(std::unique_lock<std::mutex>& lock, Done done);

    // Bytes buffered before the generation waits for the reader.
    static constexpr size_t kBufferBytes = 1u << 20;

    RequestWatch watch_;
    Slot* slot_ = nullptr; // for its cancel entry point, while the generation runs
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string buffer_;
    bool produced_ = false;
    bool done_ = false;
    bool cancelled_ = false;
    bool cut_by_shutdown_ = false;
    GenerationResult result_;
    std::optional<ApiError> error_;
    std::future<void> finished_; // ready once run() has returned
};

} // namespace kavio_serve
