// Edited copies of GGUF files (see gguf_edit.hpp): the parsed file's keys go
// into a fresh gguf context, its kept tensors into a fresh ggml context with
// their new shapes.
#include "support/gguf_edit.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include <ggml.h>

namespace kavio_test {
namespace {

// Loads a GGUF file into memory, lets a caller change its keys and tensor shapes, and writes the
// result as a new file. Reshapes and drops are only recorded by name and take effect in write,
// which builds fresh contexts and leaves the loaded ones alone. A file that cannot be opened
// yields no bytes here, and the copy made from them is not valid.
std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

struct Free {
    void operator()(gguf_context* g) const { gguf_free(g); }
    void operator()(ggml_context* c) const { ggml_free(c); }
};

}  // namespace

GgufCopy::GgufCopy(const std::vector<uint8_t>& bytes) {
    gguf_init_params params{};
    params.no_alloc = false;
    // With no_alloc false, gguf also creates this context and loads the tensor data into it; the
    // destructor frees it separately.
    params.ctx = &data_;
    gguf_ = gguf_init_from_buffer(bytes.data(), bytes.size(), params);
}

// The temporary bytes live only until the delegated constructor returns, so nothing kept may point
// into them.
GgufCopy::GgufCopy(const std::string& path) : GgufCopy(read_bytes(path)) {}

GgufCopy::~GgufCopy() {
    if (gguf_ != nullptr) gguf_free(gguf_);
    if (data_ != nullptr) ggml_free(data_);
}

bool GgufCopy::write(const std::string& path) const {
    if (!valid()) return false;
    std::unique_ptr<gguf_context, Free> out(gguf_init_empty());
    // Takes the keys as they are now, edits included.
    gguf_set_kv(out.get(), gguf_);

    // Every kept tensor with its new shape, in the order of the source.
    std::vector<std::pair<const ggml_tensor*, std::array<int64_t, 4>>> kept;
    size_t bytes = 0;
    for (int64_t i = 0; i < gguf_get_n_tensors(gguf_); ++i) {
        const char* name = gguf_get_tensor_name(gguf_, i);
        if (dropped_.count(name) != 0) continue;
        const ggml_tensor* old = ggml_get_tensor(data_, name);
        if (old == nullptr) return false;
        std::array<int64_t, 4> ne{old->ne[0], old->ne[1], old->ne[2], old->ne[3]};
        if (const auto shape = shapes_.find(name); shape != shapes_.end()) ne = shape->second;
        kept.emplace_back(old, ne);
        // Sizes use the new shape. An F32 tensor of 8 by 4 has 32-byte rows, so it adds 128 bytes
        // plus 64 spare.
        bytes += ggml_row_size(old->type, ne[0]) * static_cast<size_t>(ne[1] * ne[2] * ne[3]) + 64;
    }
    ggml_init_params params{};
    params.mem_size = bytes + (kept.size() + 1) * ggml_tensor_overhead();
    params.no_alloc = false;
    std::unique_ptr<ggml_context, Free> ctx(ggml_init(params));
    if (!ctx) return false;
    for (const auto& [old, ne] : kept) {
        ggml_tensor* t = ggml_new_tensor(ctx.get(), old->type, 4, ne.data());
        ggml_set_name(t, old->name);
        const size_t size = ggml_nbytes(t);
        static char nothing;
        if (size == 0) t->data = &nothing;  // gguf writes no bytes but wants a pointer
        // Growing 128 bytes to 160 copies 128 and zeroes 32; shrinking to 64 copies the first 64.
        const size_t copied = std::min(size, ggml_nbytes(old));
        if (copied > 0) std::memcpy(t->data, old->data, copied);
        if (size > copied) std::memset(static_cast<char*>(t->data) + copied, 0, size - copied);
        // The name and data pointer are set first, and ctx must outlive the write, which reads the
        // data.
        gguf_add_tensor(out.get(), t);
    }
    return gguf_write_to_file(out.get(), path.c_str(), false);
}

bool write_edited_gguf(const std::string& from, const std::string& to, const GgufEdit& edit) {
    GgufCopy copy(from);
    if (!copy.valid()) return false;
    edit(copy.keys());
    // The source is fully in memory, so to may equal from.
    return copy.write(to);
}

std::vector<uint8_t> edited_gguf(const std::vector<uint8_t>& bytes, const GgufEdit& edit,
                                 const std::string& scratch_path) {
    GgufCopy copy(bytes);
    if (!copy.valid()) return {};
    edit(copy.keys());
    if (!copy.write(scratch_path)) return {};
    return read_bytes(scratch_path);
}

void set_u32_array(gguf_context* gguf, const char* key, gguf_type type, uint32_t value, size_t n) {
    // Elements are passed as raw 4-byte values, so type must be that wide; as i32, 0xFFFFFFFF
    // reads as -1.
    const std::vector<uint32_t> values(n, value);
    gguf_set_arr_data(gguf, key, type, values.data(), n);
}

}  // namespace kavio_test
