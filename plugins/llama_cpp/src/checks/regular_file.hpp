// The one rule for every file the plugin opens for reading (models,
// projectors, media, templates, grammars, KV-cache state): it must be a
// regular file. Opening a FIFO for reading blocks until a writer appears, a
// device may never end, and a directory "opens" on Linux and fails later.
#pragma once

namespace kavio::llama_plugin {

// Whether path names a regular file this process can open for reading. Never
// blocks: nothing but a regular file is opened, and that without waiting.
// False for NULL or "". Callers answer KAVIO_ERROR_FILE_NOT_FOUND (or their
// kind's load error) and log the path.
bool readable_file(const char* path);

// Opens path for reading when it is a readable regular file; the descriptor
// (close-on-exec) or -1. The check and the read use the same open file, so
// the path cannot turn into something else in between.
int open_regular_file(const char* path);

}  // namespace kavio::llama_plugin
