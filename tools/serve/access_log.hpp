// One access-log line per request through the kavio log hook at info level:
// method, path, status, prompt and completion tokens, time in milliseconds.
// The counts of a request are noted by its handlers on the HTTP worker thread
// that serves it (handler and stream provider run on that thread).
#pragma once

#include <cstdint>
#include <string>

namespace kavio_serve {

// Starts the record of the request the calling thread serves.
void access_begin();
// Notes the token counts of the calling thread's request.
void access_note_tokens(int64_t prompt_tokens, int64_t completion_tokens);
// Logs the calling thread's request:
// "kavio serve: POST /v1/chat/completions 200 prompt_tokens=9 completion_tokens=14 time_ms=12"
// unless it was deferred.
void access_log(const std::string& method, const std::string& path, int status);
// A streamed response is logged when its stream ends (the HTTP library's
// logger runs once the headers are out): access_log skips it, and
// access_log_stream_end logs it.
void access_defer();
void access_log_stream_end(const std::string& method, const std::string& path, int status);

} // namespace kavio_serve
