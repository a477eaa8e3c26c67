#include "placement/context_fit.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

// llama.cpp's memory breakdown of a context lives in its staging interface,
// the one its own parameter fitting (common/fit.cpp) is built on.
#include "llama-ext.h"

#include "kavio/kavio.h"
#include "kavio/logging.hpp"
#include "llama_handles.hpp"
#include "placement/free_memory.hpp"

namespace kavio::llama_plugin {
namespace {

constexpr uint64_t kCellPad = 256;            // llama.cpp rounds context sizes up to this
constexpr uint64_t kLargestMeasured = 65536;  // cells of the largest dry-run context
// Host bytes llama.cpp keeps per cell outside the buffers it reports
// (llama-kv-cells.h): position, extension, shift and sequence set, about 52
// bytes, and two tree nodes, about 90 bytes, once the cell is used.
constexpr uint64_t kBookkeepingPerCell = 160;
constexpr uint64_t kLargestMargin = uint64_t{1} << 30;  // fitting leaves at most this unused

uint64_t cells_for(uint64_t tokens) { return (tokens + kCellPad - 1) / kCellPad * kCellPad; }

// One memory a context draws on: host RAM or an accelerator's own.
struct Memory {
    ggml_backend_dev_t device = nullptr;  // nullptr: host RAM
    std::string name;
    std::optional<uint64_t> free;  // nothing: unknown, not checked
    double small = 0;              // bytes used with the smaller dry-run context
    double large = 0;              // bytes used with the larger one
};

// The memories of one model and context settings, measured at two sizes and
// taken as linear in the cell count beyond them, as llama.cpp's fitting does.
class Estimate {
public:
    Estimate(uint64_t small_cells, uint64_t large_cells) : small_cells_(small_cells), large_cells_(large_cells) {
        memories_.push_back(Memory{nullptr, "host", free_host_memory()});
    }

    // Adds what dry-run contexts of the two sizes report to each memory.
    // False when llama.cpp cannot make such a context.
    bool measure(llama_model* model, llama_context_params params, bool weights_mapped, bool weights_loaded) {
        for (const uint64_t cells : {large_cells_, small_cells_}) {
            params.n_ctx = static_cast<uint32_t>(cells);
            const ContextPtr context(llama_init_from_model(model, params));
            if (!context) return false;
            for (const auto& [buffer_type, use] : llama_get_memory_breakdown(context.get())) {
                const bool host = ggml_backend_buft_is_host(buffer_type);
                Memory& memory = memory_of(buffer_type, host);
                // Weights mapped from the file are page cache, not allocations,
                // and weights a handle holds already are in use.
                const size_t weights = weights_loaded || (host && weights_mapped) ? 0 : use.model;
                const double bytes = static_cast<double>(weights + use.context + use.compute);
                (cells == large_cells_ ? memory.large : memory.small) += bytes;
            }
            if (small_cells_ == large_cells_) {
                for (Memory& memory : memories_) memory.small = memory.large;
                break;
            }
        }
        return true;
    }

    const std::vector<Memory>& memories() const { return memories_; }

    // Bytes the memory needs for a context of `cells` cells.
    double bytes(const Memory& memory, uint64_t cells) const {
        return memory.large + measured_slope(memory) * (static_cast<double>(cells) - static_cast<double>(large_cells_)) +
               bookkeeping(memory) * static_cast<double>(cells);
    }

    // Largest multiple of kCellPad cells whose bytes stay within budget.
    uint64_t cells_within(const Memory& memory, double budget) const {
        const double per_cell = measured_slope(memory) + bookkeeping(memory);
        if (per_cell <= 0) return bytes(memory, large_cells_) <= budget ? UINT64_MAX : 0;
        const double cells =
            (budget - memory.large + measured_slope(memory) * static_cast<double>(large_cells_)) / per_cell;
        if (cells < kCellPad) return 0;
        if (cells >= 1e18) return UINT64_MAX;
        return static_cast<uint64_t>(cells) / kCellPad * kCellPad;
    }

private:
    // Bytes per cell between the two measured sizes.
    double measured_slope(const Memory& memory) const {
        if (large_cells_ == small_cells_) return 0.0;
        return std::max(0.0, (memory.large - memory.small) / static_cast<double>(large_cells_ - small_cells_));
    }
    static double bookkeeping(const Memory& memory) {
        return memory.device == nullptr ? static_cast<double>(kBookkeepingPerCell) : 0.0;
    }

    // The memory a buffer type allocates from: host RAM for host buffers, CPU
    // buffers and accelerators that report no memory of their own but are no
    // GPU (as llama.cpp's fitting counts them), else the device's own.
    Memory& memory_of(ggml_backend_buffer_type_t buffer_type, bool host) {
        ggml_backend_dev_t device = host ? nullptr : ggml_backend_buft_get_device(buffer_type);
        if (device == nullptr || ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU) return memories_[0];
        for (Memory& memory : memories_) {
            if (memory.device == device) return memory;
        }
        const std::optional<uint64_t> free = free_device_memory(device);
        const enum ggml_backend_dev_type type = ggml_backend_dev_type(device);
        if (!free && type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) {
            return memories_[0];
        }
        memories_.push_back(Memory{device, ggml_backend_dev_name(device), free});
        return memories_.back();
    }

    std::vector<Memory> memories_;
    uint64_t small_cells_;
    uint64_t large_cells_;
};

uint64_t whole(double bytes) { return static_cast<uint64_t>(std::ceil(bytes)); }

// The first memory that cannot hold `tokens` tokens in full, or nullptr.
const Memory* short_memory(const Estimate& estimate, uint64_t tokens) {
    for (const Memory& memory : estimate.memories()) {
        if (memory.free && estimate.bytes(memory, cells_for(tokens)) > static_cast<double>(*memory.free)) {
            return &memory;
        }
    }
    return nullptr;
}

int32_t refuse(const Estimate& estimate, const Memory& memory, uint64_t tokens, const char* who) {
    KAVIO_ERROR("{}: the model with a context of {} tokens needs {} bytes of {} memory, but {} bytes are free",
                who, tokens, whole(estimate.bytes(memory, cells_for(tokens))), memory.name, *memory.free);
    return KAVIO_ERROR_OUT_OF_MEMORY;
}

}  // namespace

int32_t fit_context_to_memory(const char* model_path, const llama_model_params& model_params,
                              llama_context_params& params, const char* who, bool weights_loaded) {
    llama_model_params dry_run = model_params;
    dry_run.no_alloc = true;
    dry_run.load_mode = LLAMA_LOAD_MODE_NONE;  // no weights are read
    const ModelPtr model(llama_model_load_from_file(model_path, dry_run));
    if (!model) return KAVIO_OK;
    const auto trained = static_cast<uint64_t>(std::max(0, llama_model_n_ctx_train(model.get())));
    const uint64_t wanted = params.n_ctx > 0 ? params.n_ctx : trained;
    if (wanted == 0) return KAVIO_OK;  // llama.cpp refuses a context of no size

    const uint64_t large = std::min(cells_for(wanted), kLargestMeasured);
    Estimate estimate(std::max(kCellPad, large / 2 / kCellPad * kCellPad), large);
    const bool weights_mapped =
        model_params.load_mode == LLAMA_LOAD_MODE_MMAP || model_params.load_mode == LLAMA_LOAD_MODE_AUTO;
    if (!estimate.measure(model.get(), params, weights_mapped, weights_loaded)) return KAVIO_OK;

    if (params.n_ctx > 0) {
        const Memory* short_of = short_memory(estimate, wanted);
        return short_of == nullptr ? KAVIO_OK : refuse(estimate, *short_of, wanted, who);
    }

    // The model's own size, or the largest that leaves the margin free.
    uint64_t fitted = cells_for(wanted);
    const Memory* limiting = nullptr;
    for (const Memory& memory : estimate.memories()) {
        if (!memory.free) continue;
        const uint64_t margin = std::min(kLargestMargin, *memory.free / 4);
        const uint64_t allowed = estimate.cells_within(memory, static_cast<double>(*memory.free - margin));
        if (allowed < fitted) {
            fitted = allowed;
            limiting = &memory;
        }
    }
    if (limiting == nullptr) return KAVIO_OK;
    const uint64_t smallest = std::min<uint64_t>(kSmallestFittedContext, wanted);
    if (fitted < smallest) {
        if (const Memory* short_of = short_memory(estimate, smallest)) {
            return refuse(estimate, *short_of, smallest, who);
        }
        fitted = smallest;
    }
    params.n_ctx = static_cast<uint32_t>(fitted);
    KAVIO_LOG(KAVIO_LOG_INFO,
              "{}: context fitted to {} tokens to fit free memory: the model's own {} tokens need {} bytes of "
              "{} memory, {} bytes are free",
              who, fitted, trained, whole(estimate.bytes(*limiting, cells_for(trained))), limiting->name,
              *limiting->free);
    return KAVIO_OK;
}

}  // namespace kavio::llama_plugin
