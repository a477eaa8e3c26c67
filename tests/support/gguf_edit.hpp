// Copies of GGUF files with their metadata edited through gguf.h (tensor data
// copied unchanged), for tests and fuzz targets that need a model file with
// one value changed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gguf.h>

namespace kavio_test {

using GgufEdit = std::function<void(gguf_context*)>;

// The GGUF file in bytes with edit applied to its metadata, written out
// through scratch_path; empty when gguf cannot parse the bytes or the file
// cannot be written.
std::vector<uint8_t> edited_gguf(const std::vector<uint8_t>& bytes, const GgufEdit& edit,
                                 const std::string& scratch_path);

// Writes a copy of the GGUF file at from to to, with edit applied; false when
// from cannot be parsed or to cannot be written.
bool write_edited_gguf(const std::string& from, const std::string& to, const GgufEdit& edit);

// Sets the array key to n copies of a u32 (or i32) value.
void set_u32_array(gguf_context* gguf, const char* key, gguf_type type, uint32_t value, size_t n);

}  // namespace kavio_test
