// Decoding the sequences of a context in shared steps (step_batcher.hpp):
// leading a step, choosing its submissions, one batch for all of them.
#include "compute/step_batcher.hpp"

#include <unistd.h>

#include <algorithm>

#include "kavio/logging.hpp"

namespace kavio::llama_plugin {
namespace {

// A submission whose step failed: its caller decodes it alone.
constexpr int32_t kDecodeAlone = -100;

// Shortest wait of a step for the sequences of the step before, and the part
// of the last step's time it may wait at most beyond that: sampling a token
// takes microseconds, a slow token callback is not waited for.
constexpr std::chrono::microseconds kLeastJoinWait{300};
constexpr int kJoinWaitPart = 4;

// llama.cpp's abort callback of a step: true only when every submission in it
// is cancelled.
bool all_cancelled(void* data) noexcept {
    for (const Submission* s : *static_cast<const std::vector<Submission*>*>(data)) {
        if (s->gate == nullptr || !s->gate->cancelled()) return false;
    }
    return true;
}

// Copies the logits of batch row `row` into s's vector; false when llama.cpp
// has none for it.
bool copy_row(llama_context* context, int32_t row, int32_t n_vocab, Submission& s) {
    return s.logits == nullptr || copy_logits_row(context, row, n_vocab, *s.logits);
}

// Puts s's tokens into batch from row `at` on; the row after them.
int32_t put(llama_batch& batch, int32_t at, const Submission& s) {
    for (int32_t i = 0; i < s.count; ++i, ++at) {
        batch.token[at] = s.tokens[i];
        batch.pos[at] = s.first_pos + i;
        batch.n_seq_id[at] = 1;
        batch.seq_id[at][0] = s.seq;
        batch.logits[at] = i + 1 == s.count && s.logits != nullptr;
    }
    batch.n_tokens = at;
    return at;
}

}  // namespace

bool copy_logits_row(llama_context* context, int32_t row, int32_t n_vocab, std::vector<float>& out) {
    out.clear();
    const float* logits = llama_get_logits_ith(context, row);
    if (logits == nullptr) return false;
    out.assign(logits, logits + n_vocab);
    return true;
}

void StepBatcher::attach(llama_context* context, std::mutex& context_lock, ComputeThread& compute) {
    context_ = context;
    context_lock_ = &context_lock;
    compute_ = &compute;
    n_batch_ = std::max<int32_t>(1, static_cast<int32_t>(llama_n_batch(context)));
    n_vocab_ = llama_vocab_n_tokens(llama_model_get_vocab(llama_get_model(context)));
    const auto sequences = std::max<size_t>(1, llama_n_seq_max(context));
    batched_ = sequences > 1;
    owner_ = ::getpid();
    pending_of_.assign(sequences, 0);
    active_.assign(sequences, false);
    in_last_step_.assign(sequences, false);
    if (batched_) batch_ = std::make_unique<TokenBatch>(n_batch_);
}

StepBatcher::Active::Active(StepBatcher& batcher, llama_seq_id seq) : batcher_(batcher), seq_(seq) {
    if (!batcher_.batched_) return;
    std::lock_guard<std::mutex> held(batcher_.mutex_);
    batcher_.active_[static_cast<size_t>(seq_)] = true;
}

StepBatcher::Active::~Active() {
    if (!batcher_.batched_) return;
    {
        std::lock_guard<std::mutex> held(batcher_.mutex_);
        batcher_.active_[static_cast<size_t>(seq_)] = false;
    }
    batcher_.changed_.notify_all();  // a leader may be waiting for this sequence
}

int32_t StepBatcher::decode(Submission& s) {
    // A forked child has none of the parent's other threads, and may find
    // the batcher's state as a parent's step left it: it decodes alone.
    if (!batched_ || owner_ != ::getpid() || !batch_->complete() || s.count > n_batch_) return decode_alone(s);
    {
        std::unique_lock<std::mutex> held(mutex_);
        s.done = false;
        pending_.push_back(&s);
        ++pending_of_[static_cast<size_t>(s.seq)];
        changed_.notify_all();
        while (!s.done) {
            if (stepping_) {
                changed_.wait(held);
                continue;
            }
            stepping_ = true;
            struct Stepped {  // the next waiter may lead, also after a throw
                StepBatcher& self;
                ~Stepped() {
                    self.stepping_ = false;
                    self.changed_.notify_all();
                }
            } stepped{*this};
            try {
                lead(held, s);
            } catch (...) {  // before s was taken (lead answers what it took)
                const auto own = std::find(pending_.begin(), pending_.end(), &s);
                if (own != pending_.end()) {
                    pending_.erase(own);
                    --pending_of_[static_cast<size_t>(s.seq)];
                }
                throw;
            }
        }
    }
    return s.result == kDecodeAlone ? decode_alone(s) : s.result;
}

bool StepBatcher::joined() const {
    for (size_t seq = 0; seq < in_last_step_.size(); ++seq) {
        if (in_last_step_[seq] && active_[seq] && pending_of_[seq] == 0) return false;
    }
    return true;
}

void StepBatcher::lead(std::unique_lock<std::mutex>& held, Submission& own) {
    const auto wait = std::max(kLeastJoinWait, last_step_ / kJoinWaitPart);
    changed_.wait_for(held, wait, [&] { return joined(); });
    held.unlock();
    std::vector<Submission*> step;
    std::chrono::microseconds took{0};
    {
        std::lock_guard<std::mutex> between_edits(*context_lock_);
        held.lock();
        step = gather(own);
        held.unlock();
        if (!step.empty()) {
            const auto start = std::chrono::steady_clock::now();
            try {
                run_step(step, own);
            } catch (...) {  // its own work space: each caller decodes alone
                for (Submission* s : step) s->result = kDecodeAlone;
            }
            took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        }
    }
    held.lock();
    std::fill(in_last_step_.begin(), in_last_step_.end(), false);
    for (Submission* s : step) {
        in_last_step_[static_cast<size_t>(s->seq)] = true;
        s->done = true;
    }
    if (!step.empty()) last_step_ = took;
}

std::vector<Submission*> StepBatcher::gather(Submission& own) {
    // A cancelled submission is answered at once, without a decode.
    for (Submission* s : pending_) {
        if (s->gate != nullptr && s->gate->cancelled()) {
            s->result = 2;
            s->done = true;
        }
    }
    // The leader's own, the longest waiting (so a chunk left out once goes
    // first next time), the sampled tokens, then prompt chunks in order of
    // arrival while the batch has room.
    std::vector<Submission*> order;
    order.reserve(pending_.size() + 2);
    order.push_back(&own);
    if (!pending_.empty()) order.push_back(pending_.front());
    for (Submission* s : pending_) {
        if (s->count == 1) order.push_back(s);
    }
    for (Submission* s : pending_) {
        if (s->count > 1) order.push_back(s);
    }
    std::vector<Submission*> step;
    int32_t room = n_batch_;
    for (Submission* s : order) {
        if (s->done || std::find(step.begin(), step.end(), s) != step.end()) continue;
        if (std::find(pending_.begin(), pending_.end(), s) == pending_.end()) continue;
        if (s->count > room) {
            if (s->count > 1) break;  // later chunks wait behind this one
            continue;
        }
        step.push_back(s);
        room -= s->count;
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
        Submission* s = *it;
        if (s->done || std::find(step.begin(), step.end(), s) != step.end()) {
            --pending_of_[static_cast<size_t>(s->seq)];
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    // llama.cpp splits a batch of several sequence streams into micro-batches
    // of consecutive sequence ids: in order of id, neighbours share one.
    std::sort(step.begin(), step.end(), [](const Submission* a, const Submission* b) { return a->seq < b->seq; });
    return step;
}

void StepBatcher::run_step(const std::vector<Submission*>& step, const Submission& own) {
    llama_batch& batch = batch_->batch;
    std::vector<int32_t> rows;
    rows.reserve(step.size());
    int32_t n = 0;
    for (const Submission* s : step) {
        n = put(batch, n, *s);
        rows.push_back(n - 1);
    }
    int32_t result = kDecodeAlone;
    try {
        result = compute_->run([&] {
            llama_set_abort_callback(context_, &all_cancelled, const_cast<std::vector<Submission*>*>(&step));
            return llama_decode(context_, batch);
        });
    } catch (...) {
        result = kDecodeAlone;  // the callers meet the failure on their own threads
    }
    // A failure of the leader's own step is its own; one of a step of others
    // or of several goes back to each caller, whose decode alone meets it
    // on its thread (llama.cpp undid the step).
    const bool own_alone = step.size() == 1 && step[0] == &own;
    for (size_t k = 0; k < step.size(); ++k) {
        Submission& s = *step[k];
        if (result == 0) {
            s.result = copy_row(context_, rows[k], n_vocab_, s) ? 0 : -1;
        } else if (result == 2 || own_alone) {
            s.result = result;
        } else {
            s.result = kDecodeAlone;
        }
    }
    if (step.size() > 1) {
        KAVIO_DEBUG("llama_cpp: one step decoded {} tokens of {} sequences", n, step.size());
    }
}

int32_t StepBatcher::decode_alone(Submission& s, bool held) {
    std::unique_lock<std::mutex> context_held(*context_lock_, std::defer_lock);
    if (!held) context_held.lock();
    TokenBatch one(s.count);
    if (!one.complete()) return -1;
    put(one.batch, 0, s);
    const int32_t result = compute_->run([&] {
        // Checked by llama.cpp between the graph's operations: a cancel
        // stops the decode inside the micro-batch it is in.
        llama_set_abort_callback(context_, s.gate != nullptr ? &CancelGate::abort_callback : nullptr,
                                 const_cast<CancelGate*>(s.gate));
        return llama_decode(context_, one.batch);
    });
    if (result != 0) return result;
    return copy_row(context_, s.count - 1, n_vocab_, s) ? 0 : -1;
}

}  // namespace kavio::llama_plugin
