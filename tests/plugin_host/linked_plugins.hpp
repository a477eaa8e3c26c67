// Plugins linked into the test program itself, for kavio_register_plugin.
// Their packages offer a version and nothing else; opening one logs
// "<name>: open" and destroying it "<name>: destroy package", where name is
// "first" or "second" after the open function used.
#pragma once

#include "kavio/plugin.h"

namespace plugin_host::linked {

const char* id_a();
const char* id_b();
const char* id_x();
const char* id_empty();
const char* id_null();

// Version "linked first".
kavio_PluginTable* open_first();
// Version "linked second".
kavio_PluginTable* open_second();

}  // namespace plugin_host::linked
