// Errors of the HTTP interface: what a handler throws when a request cannot be
// served, and how it goes out as the protocol's error object
// {"error": {"message", "type", "param", "code"}} with its HTTP status.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kavio_serve {

// A request that fails with an HTTP status. param names the offending request
// field ("" = none); type and code follow the protocol's names
// ("invalid_request_error", "authentication_error", "not_found_error",
// "server_error", ...).
struct ApiError : std::runtime_error {
    ApiError(int status, std::string message, std::string param = "", std::string type = "",
             std::string code = "");
    int status;
    std::string param;
    std::string type;
    std::string code;
};

// 400 for a field that is missing or has a bad value; the message names it.
ApiError bad_field(const std::string& field, const std::string& problem);

// The error of a failed kavio call (status from kavio.h): the HTTP status it
// maps to (400 for a request the model cannot take, such as a prompt beyond
// the context; 500 otherwise) and the calling thread's last error text.
// prompt_field is the request field that carried the prompt ("messages" for
// chat, "prompt" for completions): a prompt beyond the context names it.
ApiError from_kavio(const char* call, int32_t status, const char* prompt_field = "messages");

// The protocol's error object as JSON text.
std::string error_body(const ApiError& error);

} // namespace kavio_serve
