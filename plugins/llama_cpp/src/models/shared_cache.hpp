// One loaded resource per key, shared by every handle that asks for the same
// key: reference-counted leases, freed with the last one. The model cache and
// the projector cache (shared_models.hpp) are two of these.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "generation/call_control.hpp"
#include "kavio/kavio.h"

namespace kavio::llama_plugin {

// Resource must be default-constructible; it is made in place and filled by a
// loader. Its destructor frees what it holds, never under the cache's lock.
template <typename Resource>
class SharedCache {
    struct Entry {
        explicit Entry(std::string k) : key(std::move(k)) {}
        const std::string key;  // empty: a private resource, not in the map
        Resource resource;
        int64_t users = 0;     // leases; under the cache's lock
        bool ready = false;    // loaded; under the cache's lock
        // The loader's progress in thousandths, mirrored to waiters.
        std::atomic<int64_t> progress{0};
    };

public:
    // A share of one loaded resource; the last lease of a resource frees it.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept { *this = std::move(other); }
        Lease& operator=(Lease&& other) noexcept {
            if (this != &other) {
                reset();
                cache_ = std::exchange(other.cache_, nullptr);
                entry_ = std::exchange(other.entry_, nullptr);
            }
            return *this;
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { reset(); }

        Resource* get() const noexcept { return entry_ != nullptr ? &entry_->resource : nullptr; }
        Resource* operator->() const noexcept { return get(); }
        explicit operator bool() const noexcept { return entry_ != nullptr; }
        // Gives the share back (frees the resource when it was the last one).
        void reset() noexcept {
            if (entry_ != nullptr) std::exchange(cache_, nullptr)->release(std::exchange(entry_, nullptr));
        }
        // Another lease of the same resource (empty from an empty lease).
        Lease share() const {
            if (entry_ == nullptr) return Lease();
            std::lock_guard<std::mutex> lock(cache_->mutex_);
            ++entry_->users;
            return Lease(cache_, entry_);
        }
        // The leases of this resource at the moment, this one included.
        int64_t users() const {
            if (entry_ == nullptr) return 0;
            std::lock_guard<std::mutex> lock(cache_->mutex_);
            return entry_->users;
        }

    private:
        friend class SharedCache;
        Lease(SharedCache* cache, Entry* entry) noexcept : cache_(cache), entry_(entry) {}
        SharedCache* cache_ = nullptr;
        Entry* entry_ = nullptr;
    };

    SharedCache() = default;
    SharedCache(const SharedCache&) = delete;
    SharedCache& operator=(const SharedCache&) = delete;

    // A lease of the resource of key, loaded by load(Resource&,
    // std::atomic<int64_t>& progress) -> status when no handle holds it.
    // While another caller loads the same key this one waits for it (the
    // resource is loaded once), reporting the loader's progress (thousandths)
    // through waiting; a hook that refuses ends the wait with
    // KAVIO_ERROR_CANCELLED. When that load fails, the next waiter loads
    // itself. An empty key loads a private resource, shared with nobody.
    // loaded_here tells whether this call loaded it. Returns KAVIO_OK or the
    // loader's status (then out is empty); an exception of the loader leaves
    // the cache as it was.
    template <typename Load>
    int32_t acquire(const std::string& key, ProgressReport& waiting, Load&& load, Lease& out,
                    bool& loaded_here) {
        out.reset();
        loaded_here = false;
        std::unique_lock<std::mutex> lock(mutex_);
        if (!key.empty()) {
            for (auto found = entries_.find(key); found != entries_.end(); found = entries_.find(key)) {
                Entry* entry = found->second.get();
                if (entry->ready) {
                    ++entry->users;
                    out = Lease(this, entry);
                    return KAVIO_OK;
                }
                // Another create loads it: wait, and show its progress with
                // this caller's hook (called without the lock).
                const int64_t done = entry->progress.load(std::memory_order_relaxed);
                lock.unlock();
                if (!waiting.update(done)) return KAVIO_ERROR_CANCELLED;
                lock.lock();
                changed_.wait_for(lock, kWaitStep);
            }
        }
        std::unique_ptr<Entry> owned = std::make_unique<Entry>(key);
        Entry* entry = owned.get();
        if (!key.empty()) entries_.emplace(key, std::move(owned));
        ++live_;
        lock.unlock();

        int32_t status = KAVIO_ERROR_UNKNOWN;
        try {
            status = load(entry->resource, entry->progress);
        } catch (...) {
            forget(key, std::move(owned));
            throw;
        }
        if (status != KAVIO_OK) {
            forget(key, std::move(owned));
            return status;
        }
        lock.lock();
        entry->ready = true;
        entry->users = 1;
        owned.release();  // a private entry is owned by its lease from here
        lock.unlock();
        changed_.notify_all();
        out = Lease(this, entry);
        loaded_here = true;
        return KAVIO_OK;
    }

    // Whether no resource is loaded, being loaded or held now.
    bool idle() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return live_ == 0;
    }

    // Whether a loaded resource of key is held by some lease now.
    bool holds(const std::string& key) const {
        if (key.empty()) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = entries_.find(key);
        return found != entries_.end() && found->second->ready;
    }

private:
    // How often a waiter looks at the loader's progress.
    static constexpr std::chrono::milliseconds kWaitStep{100};

    // Drops the entry of a failed load (owned is it when private) and wakes
    // the waiters, one of whom loads next.
    void forget(const std::string& key, std::unique_ptr<Entry> owned) noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!key.empty()) {
                auto node = entries_.extract(key);
                if (!node.empty()) owned = std::move(node.mapped());
            }
            --live_;
        }
        changed_.notify_all();
        owned.reset();  // frees what the loader made, outside the lock
    }

    void release(Entry* entry) noexcept {
        std::unique_ptr<Entry> last;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (--entry->users > 0) return;
            --live_;
            if (entry->key.empty()) {
                last.reset(entry);
            } else {
                auto node = entries_.extract(entry->key);
                last = std::move(node.mapped());
            }
        }
        last.reset();  // frees the resource outside the lock
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::unique_ptr<Entry>> entries_;
    int64_t live_ = 0;  // entries loading, loaded or held, private ones too
};

}  // namespace kavio::llama_plugin
