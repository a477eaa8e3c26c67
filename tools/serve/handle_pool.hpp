// The pool of generation handles: --parallel LLM (or VLM) handles on the
// sequences of one context over one model (--ctx tokens each), whose
// generations at once the runtime decodes together. A request leases a free
// handle and gives it back when its generation ends; requests beyond the pool wait in a bounded
// queue, and one that finds the queue full is refused (503). Among the free
// handles a request gets the one whose last text (prompt plus answer) shares
// the longest prefix with its prompt, so that the handle's prefix cache serves
// a chat that resends its history.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compute_thread.hpp"
#include "kavio/kavio.h"
#include "server_options.hpp"
#include "waiting_room.hpp"

namespace kavio_serve {

// One handle of the pool; exactly one of llm and vlm is set. Every call on
// the handle that computes (create, generate, destroy) runs on its thread.
struct Slot {
    int index = 0;
    std::unique_ptr<ComputeThread> thread;
    kavio_LLM* llm = nullptr;
    kavio_VLM* vlm = nullptr;
    std::string last_text; // what the context holds, as text
    bool busy = false;
    uint64_t uses = 0;     // generations served
    uint64_t last_use = 0; // pool clock at the last release
};

class HandlePool;

// A leased slot; gives it back on destruction.
class Lease {
public:
    Lease(HandlePool* pool, Slot* slot) : pool_(pool), slot_(slot) {}
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Slot& slot() { return *slot_; }
    // The text the context holds after this generation (used for routing).
    void set_text(std::string text) { text_ = std::move(text); }

private:
    HandlePool* pool_;
    Slot* slot_;
    std::string text_;
};

class HandlePool {
public:
    explicit HandlePool(const ServerOptions& options) : options_(options) {}
    ~HandlePool(); // destroys the handles
    HandlePool(const HandlePool&) = delete;
    HandlePool& operator=(const HandlePool&) = delete;

    // Creates options.parallel handles, each on its slot's thread: the first
    // makes the context, the others open its sequences. Returns a
    // kavio status; on failure the handles made so far are destroyed,
    // *failed_call names the call and *detail is its last error text.
    int32_t create(std::string* failed_call, std::string* detail);

    bool multimodal() const { return !options_.mmproj.empty(); }

    // Waits for a free slot with a seat of room. Throws ApiError 503 (with
    // Retry-After) when the room is full or the pool is closing, and
    // watch.reason() when the request ends while it waits.
    std::unique_ptr<Lease> acquire(const std::string& prompt, const RequestWatch& watch, WaitingRoom& room);

    // Stops whatever runs on the slot (kavio_llm_cancel or kavio_vlm_cancel);
    // callable from any thread while the slot is leased.
    static void cancel(Slot& slot);

    // Wakes every waiter with 503 and refuses later requests.
    void close();

    // Test hook: how many generations each slot has served.
    std::vector<uint64_t> uses() const;

private:
    friend class Lease;
    void release(Slot* slot, std::string text);
    void destroy_all();
    static void destroy(Slot& slot);
    int32_t context_threads() const;
    // A create record (LLM or VLM) with the options' shared fields set.
    template <typename Input>
    Input create_input() const;

    const ServerOptions& options_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<Slot>> slots_;
    uint64_t clock_ = 0;
    bool closed_ = false;
};

// Length of the common prefix of two texts in bytes.
size_t common_prefix(const std::string& a, const std::string& b);

} // namespace kavio_serve
