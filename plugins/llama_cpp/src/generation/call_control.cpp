#include "generation/call_control.hpp"

#include <algorithm>
#include <cmath>

#include "generation/generation_support.hpp"

namespace kavio::llama_plugin {

ProgressReport::ProgressReport(const ProgressTarget& target, int32_t kind, int64_t total) noexcept
    : handle_(target.handle), kind_(kind), total_(std::max<int64_t>(total, 0)) {
    if (target.source != nullptr) hook_ = target.source(&user_data_);
    if (hook_ != nullptr) last_us_ = now_us();
}

bool ProgressReport::update(int64_t done) noexcept {
    if (hook_ == nullptr) return true;
    if (refused_) return false;
    done = std::clamp<int64_t>(done, std::max<int64_t>(reported_, 0), total_);
    // The first step is reported at once, so a bar shows up without delay;
    // then at most one report per interval, and the end once.
    const bool due = done == total_ ? reported_ != total_
                                    : done > 0 && (reported_ < 0 || now_us() - last_us_ >= kProgressIntervalUs);
    if (!due) return true;
    reported_ = done;
    last_us_ = now_us();
    refused_ = !hook_(user_data_, kind_, handle_, done, total_);
    return !refused_;
}

bool ProgressReport::load_callback(float fraction, void* user_data) noexcept {
    auto* report = static_cast<ProgressReport*>(user_data);
    const float clamped = std::isfinite(fraction) ? std::clamp(fraction, 0.0f, 1.0f) : 0.0f;
    return report->update(static_cast<int64_t>(std::lround(clamped * 1000.0f)));
}

}  // namespace kavio::llama_plugin
