// Sits between a backend and the host's token callback and forwards only
// whole UTF-8 characters, so every piece the host sees decodes on its own.
#pragma once

#include <string>

#include "kavio/kavio.h"

namespace kavio {

class StreamJoiner {
public:
    StreamJoiner(kavio_TokenCallback callback, void* user_data) noexcept
        : callback(callback), user_data(user_data) {}

    // The callback handed to the backend; its user data is the joiner.
    static kavio_TokenCallback trampoline() noexcept;

    // Takes one piece from the backend; tells the backend whether to go on.
    bool consume(const char* piece);
    // Delivers what is left after a successful generation.
    void finish();
    // Removes and returns the longest prefix that ends on a whole character.
    std::string take_complete_prefix();

private:
    kavio_TokenCallback callback;
    void* user_data;
    std::string pending;
    bool stopped = false;
};

}  // namespace kavio
