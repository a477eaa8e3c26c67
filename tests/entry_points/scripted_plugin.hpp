// Plugins linked into the test program whose backends do what the test
// scripts: emit given pieces, return given codes, throw, wait for peers, and
// record what they were handed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kavio/kavio.h"
#include "rendezvous.hpp"

namespace kavio_test {

// Package offering every model kind with scripted backends.
inline constexpr const char* kScriptedPlugin = "scripted";
// Package offering no model kind at all.
inline constexpr const char* kEmptyPlugin = "empty";

// What a scripted operation throws instead of returning.
enum class Fault { none, runtime_error, bad_alloc, non_standard };

// What one generate call does.
struct GenerationScript {
    std::vector<std::string> pieces;  // handed to on_token in order
    int status = KAVIO_OK;
    const char* finish_reason = "eos";  // "user" once on_token answered false
    std::int64_t prompt_time_us = 0;
    std::int64_t decode_time_us = 0;
    std::int64_t prompt_tokens = 0;
    std::int64_t generated_tokens = 0;
    std::int64_t decode_steps = 0;
};

// Behaviour of every scripted backend. Set it before the calls it governs and
// leave it alone while they run.
struct Script {
    int create_status = KAVIO_OK;
    int status = KAVIO_OK;       // every operation except create and generate
    Fault fault = Fault::none;   // thrown by every operation except create
    bool keep_defaults = false;  // model info, statistics, capabilities and
                                 // rerank fall back to the interface defaults
    GenerationScript generation;
    Rendezvous* rendezvous = nullptr;  // operations meet here when set
    bool meet_in_create = false;       // ... and create too
    std::chrono::milliseconds patience{10000};
};

// One operation as a scripted backend saw it.
struct Call {
    std::string operation;  // frame-style name, e.g. "llm.generate"
    const void* input = nullptr;
    const void* output = nullptr;
    // Generation only: the callback fields of the input it was handed, and
    // the prompt and config pointers inside it.
    kavio_TokenCallback on_token = nullptr;
    void* user_data = nullptr;
    const void* prompt = nullptr;
    const void* config = nullptr;
};

// Registers the test plugins with the runtime unless they are registered.
void install_test_plugins();

// The script every scripted backend follows; reset_script() restores the
// defaults and forgets every recorded call and counter.
Script& script();
void reset_script();

std::vector<Call> recorded_calls();
// What on_token answered to each piece, across all generate calls.
std::vector<bool> recorded_answers();
int backends_created();
int backends_destroyed();
// Operations that gave up waiting for their peers.
int missed_meetings();

}  // namespace kavio_test
