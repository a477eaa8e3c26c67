// The steps the three runtime-statistics entry points share: the record's
// presets, and the backend's figures with the process's resident size, which
// the runtime fills in whatever the backend answered.
#pragma once

#include "arguments.hpp"
#include "kavio/kavio.h"
#include "process_info.hpp"

namespace kavio {

template <typename Stats>
void preset_spare_metric(Stats& stats) noexcept {
    stats.spare_metric = -1;
}
inline void preset_spare_metric(kavio_EmbeddingRuntimeStats&) noexcept {}  // has none

// Refuses a NULL record; otherwise every figure unknown (-1), resident_bytes
// 0 and no device.
template <typename Stats>
int preset_stats(Stats* stats) {
    if (stats == nullptr) return refuse("stats is NULL");
    stats->model_bytes = -1;
    stats->context_bytes = -1;
    preset_spare_metric(*stats);
    stats->resident_bytes = 0;
    stats->device = nullptr;
    return KAVIO_OK;
}

// The backend's status; resident_bytes is the process's resident size.
template <typename Backend, typename Stats>
int backend_stats(Backend& backend, Stats* stats) {
    const int status = backend.get_runtime_stats(stats);
    stats->resident_bytes = resident_set_bytes();
    return status;
}

}  // namespace kavio
