// What the fixture check's source files share: the CHECK macro and its
// failure count.
#pragma once

#include <cstdio>
#include <string>

namespace kavio::fixtures::check {
inline int g_failures = 0;

// Checks the fixtures that embedding_vocab.hpp documents; embedding_check.cpp.
void check_embedding_fixtures(const std::string& dir);
} // namespace kavio::fixtures::check

#define CHECK(cond, ...)                                                       \
    do {                                                                       \
        if (!(cond)) {                                                         \
            std::fprintf(stderr, "FAIL %s:%d: %s: ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                 \
            std::fprintf(stderr, "\n");                                        \
            ++kavio::fixtures::check::g_failures;                              \
        }                                                                      \
    } while (0)
