// Device aliases ("cpu", "gpu", "npu", "hybrid", "auto") and the create
// settings each one stands for.
#pragma once

#include <string>

namespace kavio {

// Trims blanks, tabs, CR and LF and lower-cases every byte; "" and "auto"
// become "gpu".
std::string normalize_device_alias(const char* alias);

}  // namespace kavio
