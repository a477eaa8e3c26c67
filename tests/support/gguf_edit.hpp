// Copies of GGUF files edited through gguf.h, for tests and fuzz targets that
// need a model or projector file with a value changed: keys set, retyped or
// removed, tensors reshaped or dropped. The tensor data follows the new shapes
// (the old bytes as far as they go, zeros after), so the copy is a
// well-formed GGUF file that only its reader's use of it can fault.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gguf.h>

struct ggml_context;

namespace kavio_test {

class GgufCopy {
public:
    // Reads the file (or the bytes of one) with its tensor data; valid() is
    // false when gguf cannot parse it.
    explicit GgufCopy(const std::string& path);
    explicit GgufCopy(const std::vector<uint8_t>& bytes);
    ~GgufCopy();
    GgufCopy(const GgufCopy&) = delete;
    GgufCopy& operator=(const GgufCopy&) = delete;

    bool valid() const { return gguf_ != nullptr && data_ != nullptr; }
    // The keys, to edit with gguf_set_* / gguf_remove_key; nullptr when not valid().
    gguf_context* keys() { return gguf_; }

    // The tensor written with these dimensions (unused ones 1).
    void reshape(const std::string& tensor, const std::array<int64_t, 4>& ne) { shapes_[tensor] = ne; }
    // The tensor left out of the copy.
    void drop(const std::string& tensor) { dropped_.insert(tensor); }

    // Writes the copy (the source path itself included); false when not
    // valid() or the file cannot be written.
    bool write(const std::string& path) const;

private:
    gguf_context* gguf_ = nullptr;
    ggml_context* data_ = nullptr;
    std::map<std::string, std::array<int64_t, 4>> shapes_;
    std::set<std::string> dropped_;
};

using GgufEdit = std::function<void(gguf_context*)>;

// Writes a copy of the GGUF file at from to to, with edit applied to its
// keys; false when from cannot be parsed or to cannot be written.
bool write_edited_gguf(const std::string& from, const std::string& to, const GgufEdit& edit);

// The GGUF file in bytes with edit applied to its keys, written out through
// scratch_path; empty when gguf cannot parse the bytes or the file cannot be
// written.
std::vector<uint8_t> edited_gguf(const std::vector<uint8_t>& bytes, const GgufEdit& edit,
                                 const std::string& scratch_path);

// Sets the array key to n copies of a u32 (or i32) value.
void set_u32_array(gguf_context* gguf, const char* key, gguf_type type, uint32_t value, size_t n);

}  // namespace kavio_test
