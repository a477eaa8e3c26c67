// POST /v1/chat/completions and POST /v1/completions: whole answers and
// server-sent-event streams.
#include <cpp-httplib/httplib.h>

#include "access_log.hpp"
#include "api_error.hpp"
#include "chat_tools.hpp"
#include "generation.hpp"
#include "request.hpp"
#include "responses.hpp"
#include "server_context.hpp"
#include "stream_job.hpp"

namespace kavio_serve {

namespace {

// Owns the lease, so any exception gives the slot back. The lease's text is still empty then, and
// the slot returns to the pool without a prefix to match.
void respond_whole(ServerContext& c, const RequestWatch& watch, httplib::Response& response,
                   std::unique_ptr<Lease> lease, const PreparedPrompt& prompt, const GenerationRequest& request,
                   const ResponseHead& head) {
    // A client that hangs up stops the generation at its next piece; the
    // watch cancels it also inside the prompt.
    auto keep_going = [&](const char*) { return !watch.ended(); };
    GenerationResult result;
    // Taken before the run because the cancel callback needs the slot itself. The reference must
    // not be used after lease.reset() below, when another request may hold the slot.
    Slot& slot = lease->slot();
    slot.thread->run([&] { result = run_generation(slot, prompt, request, c.options.n_ctx, keep_going); }, watch,
                     [&slot] { HandlePool::cancel(slot); });
    // Stopped by the shutdown or the client: never a truncated 200.
    if (result.stopped && watch.ended()) throw watch.reason();
    // Must come before the reset: the lease hands its text to the pool when it is destroyed. The
    // raw output is used, not the parsed content, because that is what the context holds.
    lease->set_text(prompt.text_after(result.raw_text));
    // Frees the slot before the body is built, so a waiting request need not wait for the
    // formatting.
    lease.reset();
    access_note_tokens(result.prompt_tokens, result.completion_tokens);
    response.set_content(complete_body(head, result), "application/json");
}

// The last event of a stream the server's shutdown cut short: an error
// instead of a finish reason and "[DONE]", so that no client takes the
// answer for complete.
std::string shutdown_event() {
    return sse_event(error_body(ApiError(503, "the server is shutting down; the answer is incomplete", "",
                                         "server_error", "server_shutdown")));
}

void respond_streamed(ServerContext& c, const RequestWatch& watch, const httplib::Request& http_request,
                      httplib::Response& response, std::unique_ptr<Lease> lease, PreparedPrompt prompt,
                      GenerationRequest request, const ResponseHead& head) {
    // Read before the request is moved into the job on the next line.
    const bool deltas = uses_chat_call(request);  // pieces are JSON lines of deltas
    // The job owns the lease, the prompt and the request, because the stream is written after this
    // function has returned and its locals are gone.
    auto job = std::make_shared<StreamJob>(std::move(lease), std::move(prompt), std::move(request), c.options.n_ctx,
                                           watch);
    // Nothing has been sent yet, so waiting for the first piece keeps the choice between an error
    // status and a stream open.
    job->wait_started();
    if (!job->produced()) {
        // Ended before its first piece: a refusal keeps its status.
        std::string nothing;
        // Drains the job until take() reports the end; only then is its outcome looked at.
        while (job->take(nothing)) {
        }
        if (job->error()) throw *job->error();
        if (job->cut_by_shutdown() || watch.ended()) throw watch.reason();
    }
    // Shared and on the heap because the provider runs once per chunk and its captures are
    // constant: a plain bool could not be changed from one call to the next.
    auto started = std::make_shared<bool>(false);
    response.set_header("Cache-Control", "no-cache");
    response.set_chunked_content_provider(
        "text/event-stream",
        [job, head, started, deltas](size_t, httplib::DataSink& sink) {
            // Writes one event. On false the provider must return false as well, which makes
            // httplib give the stream up.
            auto send = [&](const std::string& event) {
                if (!sink.is_writable() || !sink.write(event.data(), event.size())) {
                    job->cancel(); // the reader went away: stop and free the handle
                    return false;
                }
                return true;
            };
            if (!*started) {
                *started = true;
                // The role goes out once, before any content, and only for a chat.
                if (head.chat && !send(role_chunk(head))) return false;
            }
            std::string pieces;
            if (job->take(pieces)) {
                // Returning true without sink.done() makes httplib call again for the next pieces.
                // An empty batch sends nothing and keeps the stream open.
                return pieces.empty() || send(deltas ? delta_chunks(head, pieces) : piece_chunk(head, pieces));
            }
            // take() has returned false, so the job is over. An error comes first, then a
            // shutdown, and only a job with neither has a result to finish with. The error event
            // is still followed by the closing event; a shutdown returns without it.
            if (job->error()) {
                // Failed after the stream started: the error as an event.
                if (!send(sse_event(error_body(*job->error())))) return false;
            } else if (job->cut_by_shutdown()) {
                if (!send(shutdown_event())) return false;
                sink.done();
                return true;
            } else {
                const GenerationResult& result = job->result();
                // Noted before the last chunks are sent, so the counts are kept even if the client
                // leaves during them.
                access_note_tokens(result.prompt_tokens, result.completion_tokens);
                if (!send(finish_chunk(head, result.finish_reason))) return false;
                if (head.include_usage && !send(usage_chunk(head, result))) return false;
            }
            if (!send(done_event())) return false;
            sink.done();
            return true;
        },
        [job, method = http_request.method, path = http_request.path](bool) {
            // httplib runs this when it lets go of the response, also after a broken connection,
            // so a generation nobody reads any more is stopped here too.
            job->cancel();
            access_log_stream_end(method, path, 200);
        });
    // The token counts are known only when the stream ends, so the logging is left to the callback
    // above.
    access_defer();
}

// Parsing, the model check and the media come before acquire, so a bad request is refused without
// taking a slot or a seat in the queue. The watch is made before the wait so that it can end it.
void handle_generation(ServerContext& c, bool chat, const httplib::Request& http_request, httplib::Response& response) {
    GenerationRequest request = parse_generation_request(http_request.body, chat, c.options);
    c.check_model(request.model, c.generation_name, chat ? "/v1/chat/completions" : "/v1/completions");
    const ResponseHead head =
        make_head(chat, request.model.empty() ? c.generation_name.alias : request.model, request.include_usage);
    MediaFiles media = collect_media(request, c.options, c.pool.multimodal());
    const RequestWatch watch = c.watch(http_request);
    // The key is computed from the request while it is still whole; below it is moved into the
    // stream.
    std::unique_ptr<Lease> lease = c.pool.acquire(routing_key(request), watch, c.room);
    PreparedPrompt prompt = prepare_prompt(request, std::move(media));
    if (request.stream) {
        respond_streamed(c, watch, http_request, response, std::move(lease), std::move(prompt), std::move(request),
                         head);
    } else {
        respond_whole(c, watch, response, std::move(lease), prompt, request, head);
    }
}

} // namespace

void add_generation_routes(httplib::Server& http, ServerContext& context) {
    // The handlers keep this pointer, so the context must outlive the server's last request.
    ServerContext* c = &context;
    http.Post("/v1/chat/completions", [c](const httplib::Request& request, httplib::Response& response) {
        handle_generation(*c, true, request, response);
    });
    http.Post("/v1/completions", [c](const httplib::Request& request, httplib::Response& response) {
        handle_generation(*c, false, request, response);
    });
}

} // namespace kavio_serve
