// A claim on one registered plugin: every model handle, and every create still
// running, holds one lease of the plugin that serves it. A plugin with live
// leases is neither replaced nor unloaded, so its code stays mapped while a
// handle or a create can still jump into it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace kavio {

// The number of live leases of one plugin. Leases are taken under the plugin
// directory's lock (or shared from a held one); they may be returned from any
// thread.
using LeaseCounter = std::atomic<std::size_t>;

class PluginLease {
public:
    // Holds nothing.
    PluginLease() noexcept = default;
    // Takes one lease on counter (non-null).
    explicit PluginLease(std::shared_ptr<LeaseCounter> counter) noexcept
        : counter_(std::move(counter)) {
        counter_->fetch_add(1, std::memory_order_relaxed);
    }
    PluginLease(PluginLease&& other) noexcept : counter_(std::move(other.counter_)) {}
    PluginLease& operator=(PluginLease&& other) noexcept {
        if (this != &other) {
            release();
            counter_ = std::move(other.counter_);
        }
        return *this;
    }
    PluginLease(const PluginLease&) = delete;
    PluginLease& operator=(const PluginLease&) = delete;
    ~PluginLease() { release(); }

    // Another lease on the same plugin (none when this holds none). Allowed
    // outside the directory's lock: this lease keeps the count above zero,
    // so the plugin cannot be unloaded in between.
    PluginLease share() const noexcept { return counter_ ? PluginLease(counter_) : PluginLease(); }

    // Returns the lease (if one is held); the plugin may go once none is left.
    void release() noexcept {
        if (counter_) {
            counter_->fetch_sub(1, std::memory_order_acq_rel);
            counter_.reset();
        }
    }

private:
    std::shared_ptr<LeaseCounter> counter_;
};

}  // namespace kavio
