// A plugin whose C tables are written by hand and whose slots let the
// scripted fault escape as a C++ exception, so the runtime's own call frame
// (not a plugin-side wrapper) has to map it.
#pragma once

#include "kavio/plugin.h"

namespace kavio_test {

inline constexpr const char* kRawTablePlugin = "raw";

const char* raw_table_id();
kavio_PluginTable* raw_table_open();

// Backend tables handed out and not yet destroyed.
int raw_tables_alive();

}  // namespace kavio_test
