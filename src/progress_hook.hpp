// The process-wide progress hook of kavio_set_progress, as the backends read
// it at the start of each long operation.
#pragma once

#include "kavio/plugin.h"

namespace kavio {

// The hook installed now (NULL when none) with its user_data in *user_data.
// Matches kavio_ProgressSource: this is what every backend is handed.
kavio_ProgressFn current_progress_hook(void** user_data) noexcept;

}  // namespace kavio
