// Decoding the tokens of a context's sequences together. Each handle on a
// context of several sequences submits what it has to decode (one sampled
// token, or a chunk of its prompt) and waits; the first waiting caller leads
// a step: it gathers every pending submission (the sampled tokens first, the
// prompt chunks after them while n_batch lasts), decodes them as one batch
// on the context's compute thread, and hands each submission its result and
// the logits of its last token. Sampling, grammars, stop strings, seeds and
// callbacks stay with each handle on its calling thread; only the forward
// pass is shared, so the weights are read once per step for every sequence.
//
// A step holds the context's lock, so cache edits (a trimmed or shifted
// sequence, a reset, a state file, a destroyed handle's cells) run between
// steps. A cancelled submission still pending is not decoded; a step stops
// inside the graph only when every submission in it is cancelled, so that
// a cancel of one sequence never costs the others their tokens. A step that
// fails is undone by llama.cpp and each of its submissions is decoded again
// alone by its own caller, so that a failure and its log lines reach the
// handle it belongs to. A context of one sequence decodes alone always.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <llama.h>

#include "compute/compute_thread.hpp"
#include "generation/call_control.hpp"
#include "llama_handles.hpp"

namespace kavio::llama_plugin {

// What one handle has to decode: count tokens of sequence seq at positions
// first_pos.. (consecutive after what the sequence holds). Lives on the
// submitting thread's stack while decode() runs.
struct Submission {
    llama_seq_id seq = 0;
    const llama_token* tokens = nullptr;
    int32_t count = 0;
    llama_pos first_pos = 0;
    const CancelGate* gate = nullptr;  // the handle's; may be NULL
    // Filled with the logits of the last token on success (n_vocab floats).
    std::vector<float>* logits = nullptr;

    // Written by the step that took it (under the batcher's mutex).
    int32_t result = 0;
    bool done = false;
};

// Copies the n_vocab logits of output `row` (-1: the last) of context into
// out, which the next computation on the context would overwrite; false, out
// empty, when llama.cpp has none for it.
bool copy_logits_row(llama_context* context, int32_t row, int32_t n_vocab, std::vector<float>& out);

class StepBatcher {
public:
    // Steps decode on context under context_lock, on compute; n_batch tokens
    // at most per step. Set once, before the first decode.
    void attach(llama_context* context, std::mutex& context_lock, ComputeThread& compute);

    // Decodes s together with the other handles' pending submissions and
    // returns llama_decode's code for it: 0 (its logits copied), 1 (no room
    // in its cells), 2 (cancelled: not decoded, or the step stopped with
    // every submission in it cancelled; llama.cpp kept the micro-batches
    // before), or a negative failure. The caller holds neither the context's
    // lock nor the batcher's.
    int32_t decode(Submission& s);

    // Decodes s alone (a step of its own) under the context's lock; the
    // caller may hold the lock already (held = true). Same codes as decode.
    int32_t decode_alone(Submission& s, bool held = false);

    // Marks a handle's sequence as generating for its lifetime: a step waits
    // briefly for the sequences of the step before that still generate, so
    // that they stay in one step instead of alternating in part-steps.
    class Active {
    public:
        Active(StepBatcher& batcher, llama_seq_id seq);
        ~Active();
        Active(const Active&) = delete;
        Active& operator=(const Active&) = delete;

    private:
        StepBatcher& batcher_;
        llama_seq_id seq_;
    };

private:
    // Runs one step as the leader (mutex_ held on entry and exit, released
    // meanwhile); own is the leader's submission, always in the step.
    void lead(std::unique_lock<std::mutex>& held, Submission& own);
    // Whether every sequence of the last step that still generates has a
    // submission pending (under mutex_).
    bool joined() const;
    // Takes the step's submissions out of pending_ (under mutex_).
    std::vector<Submission*> gather(Submission& own);
    // Decodes the step's submissions as one batch (context lock held) and
    // sets their results; a failed step of others' or several submissions
    // sends each back to its caller to decode alone.
    void run_step(const std::vector<Submission*>& step, const Submission& own);

    llama_context* context_ = nullptr;
    std::mutex* context_lock_ = nullptr;
    ComputeThread* compute_ = nullptr;
    int32_t n_batch_ = 1;
    int32_t n_vocab_ = 0;
    bool batched_ = false;  // more than one sequence
    pid_t owner_ = 0;       // the process whose threads step

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Submission*> pending_;
    bool stepping_ = false;                 // a leader is running a step
    std::vector<int32_t> pending_of_;       // pending submissions per sequence
    std::vector<bool> active_;              // generating (Active)
    std::vector<bool> in_last_step_;
    std::chrono::microseconds last_step_{0};
    std::unique_ptr<TokenBatch> batch_;     // the leader's
};

}  // namespace kavio::llama_plugin
