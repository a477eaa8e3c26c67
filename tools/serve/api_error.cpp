// The protocol's error object and the mapping of kavio status codes to HTTP.
#include "api_error.hpp"

#include <regex>

#include <nlohmann/json.hpp>

#include "kavio/kavio.h"

namespace kavio_serve {

namespace {

// Builds the errors that handlers throw and writes them as JSON. from_kavio and bad_field produce
// an ApiError with its status, field and code already chosen, and error_body later serializes it.
// Where a caller leaves the type empty, the constructor fills it in from the HTTP status, for
// example 401 as authentication_error and 502 as server_error.
const char* default_type(int status) {
    switch (status) {
    case 401:
        return "authentication_error";
    case 404:
        return "not_found_error";
    case 413:
    case 400:
        return "invalid_request_error";
    case 503:
        return "server_overloaded";
    default:
        return status >= 500 ? "server_error" : "invalid_request_error";
    }
}

} // namespace

ApiError::ApiError(int status_, std::string message, std::string param_, std::string type_, std::string code_)
    : std::runtime_error(std::move(message)), status(status_), param(std::move(param_)),
      type(type_.empty() ? default_type(status_) : std::move(type_)), code(std::move(code_)) {}

// The type is left empty, so status 400 makes it invalid_request_error.
ApiError bad_field(const std::string& field, const std::string& problem) {
    return ApiError(400, "'" + field + "' " + problem, field, "", "invalid_value");
}

ApiError from_kavio(const char* call, int32_t status, const char* prompt_field) {
    std::string message = std::string(call) + " failed: " + kavio_get_error_message(status);
    // This is the calling thread's last error, so from_kavio must run on the thread of the failed
    // call, before another kavio call there can replace the text.
    const char* detail = kavio_last_error_message();
    if (detail != nullptr && detail[0] != '\0') message += std::string(": ") + detail;
    switch (status) {
    case KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED:
    case KAVIO_ERROR_PROMPT_TOO_LONG: {
        // The backend's line names the counts ("prompt=N, capacity=M").
        std::smatch counts;
        // The match results point into this string, so it must be a named variable that outlives
        // them.
        const std::string text = detail != nullptr ? detail : "";
        // With "prompt=5000, capacity=4096" in the detail, the message starts "the context holds
        // 4096 tokens, but the prompt has 5000 tokens"; without a match the general message stays.
        if (std::regex_search(text, counts, std::regex("prompt=([0-9]+), capacity=([0-9]+)"))) {
            message = "the context holds " + counts[2].str() + " tokens, but the prompt has " + counts[1].str() +
                      " tokens (" + message + ")";
        }
        return ApiError(400, message, prompt_field, "invalid_request_error", "context_length_exceeded");
    }
    case KAVIO_ERROR_INVALID_ARGUMENT:
    case KAVIO_ERROR_TOKENIZE:
    case KAVIO_ERROR_PARAMETER_NOT_SUPPORTED:
        return ApiError(400, message, "", "invalid_request_error", "invalid_value");
    case KAVIO_ERROR_IMAGE_LOAD:
    case KAVIO_ERROR_UNSUPPORTED_IMAGE_FORMAT:
    case KAVIO_ERROR_AUDIO_LOAD:
    case KAVIO_ERROR_UNSUPPORTED_AUDIO_FORMAT:
        return ApiError(400, message, "messages", "invalid_request_error", "invalid_image");
    case KAVIO_ERROR_OUT_OF_MEMORY:
    case KAVIO_ERROR_BUSY:
        // The explicit type replaces the server_overloaded that status 503 would get by default.
        return ApiError(503, message, "", "server_error", "unavailable");
    default:
        return ApiError(500, message, "", "server_error", "internal_error");
    }
}

std::string error_body(const ApiError& error) {
    nlohmann::json body = {{"error",
                            {{"message", error.what()},
                             {"type", error.type},
                             {"param", error.param.empty() ? nlohmann::json(nullptr) : nlohmann::json(error.param)},
                             {"code", error.code.empty() ? nlohmann::json(nullptr) : nlohmann::json(error.code)}}}};
    // A message may hold bytes that are not valid UTF-8; the replace handler puts U+FFFD there,
    // where the default one would throw while an error is being answered.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace kavio_serve
