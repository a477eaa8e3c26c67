// Rewrites a GGUF file through gguf.h: the metadata and the tensors of the
// parsed file go into a fresh context, which the edit changes.
#include "support/gguf_edit.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include <ggml.h>

namespace kavio_test {
namespace {

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

bool write_edited_gguf(const std::string& from, const std::string& to, const GgufEdit& edit) {
    const std::vector<uint8_t> bytes = read_bytes(from);
    // The parsed file's tensors, data included, land in tensors; the copy
    // takes its metadata and those tensors.
    ggml_context* tensors = nullptr;
    gguf_init_params params{};
    params.no_alloc = false;
    params.ctx = &tensors;
    std::unique_ptr<gguf_context, decltype(&gguf_free)> parsed(gguf_init_from_buffer(bytes.data(), bytes.size(), params),
                                                              gguf_free);
    std::unique_ptr<ggml_context, decltype(&ggml_free)> tensor_owner(tensors, ggml_free);
    if (!parsed || tensors == nullptr) return false;
    std::unique_ptr<gguf_context, decltype(&gguf_free)> copy(gguf_init_empty(), gguf_free);
    gguf_set_kv(copy.get(), parsed.get());
    for (int64_t i = 0; i < gguf_get_n_tensors(parsed.get()); ++i) {
        const ggml_tensor* tensor = ggml_get_tensor(tensors, gguf_get_tensor_name(parsed.get(), i));
        if (tensor == nullptr) return false;
        gguf_add_tensor(copy.get(), tensor);
    }
    edit(copy.get());
    return gguf_write_to_file(copy.get(), to.c_str(), false);
}

std::vector<uint8_t> edited_gguf(const std::vector<uint8_t>& bytes, const GgufEdit& edit,
                                 const std::string& scratch_path) {
    {
        std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(scratch_path.c_str(), "wb"), std::fclose);
        if (!file || (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())) return {};
    }
    if (!write_edited_gguf(scratch_path, scratch_path, edit)) return {};
    return read_bytes(scratch_path);
}

void set_u32_array(gguf_context* gguf, const char* key, gguf_type type, uint32_t value, size_t n) {
    const std::vector<uint32_t> values(n, value);
    gguf_set_arr_data(gguf, key, type, values.data(), n);
}

}  // namespace kavio_test
