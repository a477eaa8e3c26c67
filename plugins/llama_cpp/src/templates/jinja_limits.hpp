// The limits of one rendering by llama.cpp's Jinja engine, which has none of
// its own: the work its loops and macro calls do (charged by the calls the
// token rewrite of jinja_template.cpp adds), and the bytes its values take
// as they grow (charged by the syntax-tree rewrite below, where strings and
// lists grow: the operators *, + and ~, filters and calls). An operation
// that can multiply its inputs ('x' * n, join, replace, indent, tojson) is
// charged before it runs, with what it would make; every other one after,
// with what it made. The engine keeps a string as a list of parts, each
// costing kStringPartBytes besides its text, and repetition and
// concatenation copy the parts, so a string of n one-byte parts costs about
// 50 times n bytes.
#pragma once

#include <cstdint>
#include <ctime>

namespace jinja {
struct program;
}

namespace kavio::llama_plugin {

// Memory of one part of the engine's strings besides its bytes.
inline constexpr int64_t kJinjaStringPartBytes = 48;

// The limits of the rendering running on the calling thread (the engine's
// thread); nested scopes stack. Exceeding one throws std::runtime_error
// with a message naming the limit, which ends the rendering.
class RenderLimits {
public:
    // max_work: units of work (see kMaxJinjaWork); max_bytes: bytes the
    // rendering's growing values may take in all; max_cpu_ms: CPU time of
    // the engine's thread, looked at with every charge.
    RenderLimits(int64_t max_work, int64_t max_bytes, int64_t max_cpu_ms);
    ~RenderLimits();
    RenderLimits(const RenderLimits&) = delete;
    RenderLimits& operator=(const RenderLimits&) = delete;

    void charge_work(int64_t units);
    void charge_bytes(int64_t bytes);
    int64_t bytes_left() const { return max_bytes_ - bytes_; }
    // A new rendering under the same limits (llama.cpp's chat code renders
    // a template several times in one use): the values of the one before
    // are gone, so their bytes are forgotten; work and CPU time add up.
    void start_rendering() { bytes_ = 0; }

    // The innermost limits of the calling thread, or nullptr.
    static RenderLimits* current();

private:
    void check_time();

    int64_t max_work_;
    int64_t max_bytes_;
    int64_t max_cpu_ns_;
    int64_t work_ = 0;
    int64_t bytes_ = 0;
    int64_t charges_ = 0;
    std::timespec cpu_start_{};
    RenderLimits* outer_;
};

// Rewrites program so that the operations that grow values charge
// RenderLimits::current() (nothing is charged when there is none). Node
// types stay what the engine checks for; only their execution changes.
void charge_value_growth(jinja::program& program);

}  // namespace kavio::llama_plugin
