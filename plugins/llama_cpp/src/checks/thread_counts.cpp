/*
 * Vets a pair of thread counts: one above kMaxThreads is refused, one merely above the machine's
 * hardware threads is logged and accepted.
 */
#include "checks/thread_counts.hpp"

#include <thread>

#include "kavio/kavio.h"
#include "kavio/logging.hpp"

namespace kavio::llama_plugin {
namespace {

int32_t check_one(const char* field, int32_t count, const char* who) {
    if (count > kMaxThreads) {
        KAVIO_ERROR("{}: {} {} is above the limit of {} threads (ggml's GGML_MAX_N_THREADS)", who,
                    field, count, kMaxThreads);
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    // hardware is 0 when the count is unknown, which skips the warning. The signed cast matters:
    // compared as unsigned, -1 would become 4294967295 and warn.
    if (hardware > 0 && count > static_cast<int64_t>(hardware)) {
        KAVIO_WARN("{}: {} {} is more than the {} hardware threads of this machine; they share cores",
                   who, field, count, hardware);
    }
    return KAVIO_OK;
}

}  // namespace

int32_t check_thread_counts(int32_t n_threads, int32_t n_threads_batch, const char* who) {
    // A refusal here returns before n_threads_batch is checked or logged.
    if (const int32_t status = check_one("n_threads", n_threads, who); status != KAVIO_OK) return status;
    return check_one("n_threads_batch", n_threads_batch, who);
}

}  // namespace kavio::llama_plugin
