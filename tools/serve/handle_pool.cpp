// Creating the generation handles, leasing them out by longest shared prefix,
// and the bounded wait for a free one.
#include "handle_pool.hpp"

#include <algorithm>
#include <climits>
#include <thread>

#include "api_error.hpp"

namespace kavio_serve {

// Counts equal bytes, not characters: "user\nHi" and "user\nHo" give 6. The result may end inside
// a UTF-8 character, which is harmless because it only ranks slots.
size_t common_prefix(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// Without a set_text call the text is empty, so a slot whose generation failed goes back claiming
// no known prefix.
Lease::~Lease() { pool_->release(slot_, std::move(text_)); }

HandlePool::~HandlePool() { destroy_all(); }

void HandlePool::destroy_all() {
    for (auto& slot : slots_) destroy(*slot);
    slots_.clear();
}

// Runs as a job on the slot's own thread, which must therefore still be alive; the Slot may be
// dropped only afterwards.
void HandlePool::destroy(Slot& slot) {
    slot.thread->run([&slot] {
        if (slot.llm != nullptr) kavio_llm_destroy(slot.llm);
        if (slot.vlm != nullptr) kavio_vlm_destroy(slot.vlm);
        slot.llm = nullptr;
        slot.vlm = nullptr;
    });
}

// --threads, or else the machine's hardware threads: the slots are sequences
// of one context, which computes their steps together on one thread team.
int32_t HandlePool::context_threads() const {
    if (options_.n_threads > 0) return options_.n_threads;
    const int32_t hardware = static_cast<int32_t>(std::thread::hardware_concurrency());
    return std::max<int32_t>(0, hardware); // 0 (unknown): the backend's choice
}

// The fields the LLM and VLM create records share, from the options: one
// context of --parallel sequences of --ctx tokens each.
template <typename Input>
Input HandlePool::create_input() const {
    Input input{};
    const int32_t sequences = std::max<int32_t>(1, options_.parallel);
    input.model_path = options_.model.c_str();
    // The total is shared by all sequences: 4096 tokens with 4 slots ask for 16384. The division
    // tests for overflow before multiplying: with 4 slots, values up to 536870911 are multiplied.
    // A larger value, zero or a negative one is passed as it is.
    input.n_ctx = options_.n_ctx > 0 && options_.n_ctx <= INT32_MAX / sequences ? options_.n_ctx * sequences
                                                                                : options_.n_ctx;
    input.n_seq_max = sequences;
    input.n_threads = context_threads();
    input.n_threads_batch = input.n_threads;
    input.n_gpu_layers = options_.n_gpu_layers;
    input.plugin_id = options_.plugin.c_str();
    // An option that was not given is passed as null rather than as an empty string.
    input.device = options_.device.empty() ? nullptr : options_.device.c_str();
    input.chat_template_path = options_.chat_template_file.empty() ? nullptr : options_.chat_template_file.c_str();
    return input;
}

// Slots are made one after another, because each later one opens a sequence from the first one's
// handle. The jobs write to status and to the caller's strings by reference, and the status is
// checked once run() is back.
int32_t HandlePool::create(std::string* failed_call, std::string* detail) {
    for (int32_t i = 0; i < options_.parallel; ++i) {
        auto slot = std::make_unique<Slot>();
        slot->index = i;
        slot->thread = std::make_unique<ComputeThread>();
        int32_t status = KAVIO_OK;
        Slot& s = *slot;
        // Null only in the first round, since a slot joins slots_ only after its handle was made.
        const Slot* first = slots_.empty() ? nullptr : slots_.front().get();
        slot->thread->run([&] {
            // The first slot makes the context, the others open its sequences.
            if (multimodal() && first != nullptr) {
                status = kavio_vlm_create_sequence(first->vlm, &s.vlm);
                *failed_call = "kavio_vlm_create_sequence";
            } else if (multimodal()) {
                kavio_VlmCreateInput input = create_input<kavio_VlmCreateInput>();
                input.mmproj_path = options_.mmproj.c_str();
                status = kavio_vlm_create(&input, &s.vlm);
                *failed_call = "kavio_vlm_create";
            } else if (first != nullptr) {
                status = kavio_llm_create_sequence(first->llm, &s.llm);
                *failed_call = "kavio_llm_create_sequence";
            } else {
                const kavio_LlmCreateInput input = create_input<kavio_LlmCreateInput>();
                status = kavio_llm_create(&input, &s.llm);
                *failed_call = "kavio_llm_create";
            }
            // Fetched inside the job, right after the failed call and before destroy_all makes
            // further calls.
            if (status != KAVIO_OK) *detail = kavio_last_error_message();
        });
        if (status != KAVIO_OK) {
            // The slot that failed is not in slots_ yet, so this destroys exactly the ones
            // finished before it.
            destroy_all();
            return status;
        }
        slots_.push_back(std::move(slot));
    }
    // Every round wrote a call's name here, also when the call succeeded.
    failed_call->clear();
    return KAVIO_OK;
}

std::unique_ptr<Lease> HandlePool::acquire(const std::string& prompt, const RequestWatch& watch, WaitingRoom& room) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns null while every slot is busy. It reads busy, last_text and last_use, which
    // release() changes under the same mutex.
    auto pick = [&]() -> Slot* {
        Slot* best = nullptr;
        size_t best_prefix = 0;
        for (auto& slot : slots_) {
            if (slot->busy) continue;
            // With shared prefixes of 0, 120 and 120 bytes the choice is between the last two, and
            // the smaller last_use wins. If nothing matches, the slot idle the longest is
            // overwritten, which spares the more recent chats.
            const size_t prefix = common_prefix(slot->last_text, prompt);
            // Longest shared prefix; among equals the one idle the longest.
            if (best == nullptr || prefix > best_prefix ||
                (prefix == best_prefix && slot->last_use < best->last_use)) {
                best = slot.get();
                best_prefix = prefix;
            }
        }
        return best;
    };
    Slot* slot = wait_for_turn(lock, freed_, closed_, pick, watch, room,
                               "all " + std::to_string(slots_.size()) + " generation slots are busy");
    // Marked under the lock that covered the choice, so two requests cannot get the same slot.
    slot->busy = true;
    ++slot->uses;
    return std::make_unique<Lease>(this, slot);
}

void HandlePool::cancel(Slot& slot) {
    if (slot.vlm != nullptr) kavio_vlm_cancel(slot.vlm);
    if (slot.llm != nullptr) kavio_llm_cancel(slot.llm);
}

// The clock advances once per release, so released slots never share a last_use. A slot never
// leased keeps 0 and wins a tie against any used one.
void HandlePool::release(Slot* slot, std::string text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slot->busy = false;
        slot->last_text = std::move(text);
        slot->last_use = ++clock_;
    }
    freed_.notify_all();
}

// The flag is set under the mutex so that a waiter cannot check it, miss the change and then sleep
// through the notification.
void HandlePool::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    freed_.notify_all();
}

// A copy taken under the lock, in the order the slots were created.
std::vector<uint64_t> HandlePool::uses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint64_t> out;
    for (const auto& slot : slots_) out.push_back(slot->uses);
    return out;
}

} // namespace kavio_serve
