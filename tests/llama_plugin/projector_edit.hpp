// Copies of a projector file with their metadata edited through gguf.h:
// keys set, retyped or removed, tensors reshaped or dropped. The tensor data
// follows the new shapes (the old bytes as far as they go, zeros after), so
// the copy is a well-formed GGUF file that only libmtmd's reading of it can
// fault. Used by the end-to-end tests and the projector fuzz target.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

struct gguf_context;
struct ggml_context;

namespace llama_e2e {

class ProjectorEdit {
public:
    // Reads the file with its tensor data; valid() is false when gguf cannot.
    explicit ProjectorEdit(const std::string& source);
    ~ProjectorEdit();
    ProjectorEdit(const ProjectorEdit&) = delete;
    ProjectorEdit& operator=(const ProjectorEdit&) = delete;

    bool valid() const { return gguf_ != nullptr; }
    // The keys, to edit with gguf_set_* / gguf_remove_key.
    gguf_context* keys() { return gguf_; }

    // The tensor written with these dimensions (unused ones 1).
    void reshape(const std::string& tensor, const std::array<int64_t, 4>& ne) { shapes_[tensor] = ne; }
    // The tensor left out of the copy.
    void drop(const std::string& tensor) { dropped_.insert(tensor); }

    // Writes the copy; false when it cannot be written.
    bool write(const std::string& path) const;

private:
    gguf_context* gguf_ = nullptr;
    ggml_context* data_ = nullptr;
    std::map<std::string, std::array<int64_t, 4>> shapes_;
    std::set<std::string> dropped_;
};

}  // namespace llama_e2e
