#include "models/shared_models.hpp"

#include <sys/stat.h>

#include <cmath>

#include <fmt/format.h>

#include "kavio/logging.hpp"

namespace kavio::llama_plugin {
namespace {

// A process-wide cache, freed when the plugin is unloaded (or the process
// exits) if it holds nothing then; a cache that handles still hold (a host
// that never destroyed them) is left to them, which would otherwise meet a
// destroyed cache.
template <typename Resource>
class CacheKeeper {
public:
    CacheKeeper() = default;
    CacheKeeper(const CacheKeeper&) = delete;
    CacheKeeper& operator=(const CacheKeeper&) = delete;
    ~CacheKeeper() {
        if (cache_->idle()) delete cache_;
    }
    SharedCache<Resource>& cache() { return *cache_; }

private:
    SharedCache<Resource>* cache_ = new SharedCache<Resource>();
};

SharedCache<LoadedModel>& model_cache() {
    static CacheKeeper<LoadedModel> keeper;
    return keeper.cache();
}

SharedCache<LoadedProjector>& projector_cache() {
    static CacheKeeper<LoadedProjector> keeper;
    return keeper.cache();
}

// The loader's progress callback: publishes the fraction for the creates that
// wait for this load, then asks the caller's own callback.
struct LoadProgress {
    std::atomic<int64_t>* published;
    llama_progress_callback next;
    void* next_data;

    static bool callback(float fraction, void* data) {
        auto* self = static_cast<LoadProgress*>(data);
        const float clamped = std::isfinite(fraction) ? std::fmin(std::fmax(fraction, 0.0f), 1.0f) : 0.0f;
        self->published->store(std::lround(clamped * 1000.0f), std::memory_order_relaxed);
        return self->next == nullptr || self->next(fraction, self->next_data);
    }
};

// The file's identity and every setting of params that changes the loaded
// weights; empty (never shared) when the file cannot be examined or params
// override metadata or buffer types.
std::string model_key(const char* path, const llama_model_params& params) {
    if (params.kv_overrides != nullptr || params.tensor_buft_overrides != nullptr) return {};
    std::string key = file_identity(path);
    if (key.empty()) return {};
    key += fmt::format("|layers {} split {} load {} lazy {} main {} flags {}{}{}{}{}{}", params.n_gpu_layers,
                       static_cast<int>(params.split_mode), static_cast<int>(params.load_mode),
                       static_cast<int>(params.lazy_mode), params.main_gpu, int{params.vocab_only},
                       int{params.check_tensors}, int{params.use_extra_bufts}, int{params.no_host},
                       int{params.no_alloc}, int{params.load_mtp});
    key += "|devices";
    for (ggml_backend_dev_t* device = params.devices; device != nullptr && *device != nullptr; ++device) {
        key += fmt::format(" {}", fmt::ptr(*device));
    }
    if (params.tensor_split != nullptr) {
        key += "|split";
        for (size_t i = 0; i < llama_max_devices(); ++i) key += fmt::format(" {}", params.tensor_split[i]);
    }
    return key;
}

// The model's identity (its share's address, fixed while a projector holds a
// share), the projector file's and the settings; empty (never shared) when
// the file cannot be examined or params carry an evaluation callback.
std::string projector_key(const ModelLease& model, const char* mmproj_path, const mtmd_context_params& params) {
    if (!model || params.cb_eval != nullptr) return {};
    const std::string file = file_identity(mmproj_path);
    if (file.empty()) return {};
    const char* marker = params.media_marker != nullptr ? params.media_marker : params.image_marker;
    return fmt::format("{}|{}|gpu {} device {} threads {} attention {} warmup {} tokens {}-{} batch {} marker {}",
                       fmt::ptr(model.get()), file, int{params.use_gpu}, fmt::ptr(params.device),
                       params.n_threads, static_cast<int>(params.flash_attn_type), int{params.warmup},
                       params.image_min_tokens, params.image_max_tokens, params.batch_max_tokens,
                       marker != nullptr ? marker : "");
}

}  // namespace

std::string file_identity(const char* path) {
    struct stat info {};
    if (path == nullptr || ::stat(path, &info) != 0) return {};
    return fmt::format("{}:{}:{}:{}.{:09}", static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                       static_cast<int64_t>(info.st_size), static_cast<int64_t>(info.st_mtim.tv_sec),
                       static_cast<int64_t>(info.st_mtim.tv_nsec));
}

bool model_is_loaded(const char* path, const llama_model_params& params) {
    return model_cache().holds(model_key(path, params));
}

int32_t acquire_model(const char* path, const llama_model_params& params, ProgressReport& progress,
                      ModelLease& out, const char* who) {
    bool loaded_here = false;
    const int32_t status = model_cache().acquire(
        model_key(path, params), progress,
        [&](LoadedModel& loaded, std::atomic<int64_t>& published) {
            for (ggml_backend_dev_t* device = params.devices; device != nullptr && *device != nullptr; ++device) {
                loaded.devices.push_back(*device);
            }
            llama_model_params own = params;
            if (!loaded.devices.empty()) {
                loaded.devices.push_back(nullptr);
                own.devices = loaded.devices.data();
            }
            LoadProgress relay{&published, params.progress_callback, params.progress_callback_user_data};
            own.progress_callback = &LoadProgress::callback;
            own.progress_callback_user_data = &relay;
            loaded.model.reset(llama_model_load_from_file(path, own));
            return loaded.model ? KAVIO_OK : KAVIO_ERROR_MODEL_LOAD;
        },
        out.lease_, loaded_here);
    if (status == KAVIO_OK && !loaded_here) {
        progress.complete();  // the end: nothing left to cancel
        KAVIO_DEBUG("{}: {} shares the loaded model ({} handles)", who, path, out.users());
    }
    return status;
}

int32_t acquire_projector(const char* mmproj_path, const mtmd_context_params& params, const ModelLease& model,
                          const std::function<mtmd_context*()>& init, ProjectorLease& out) {
    ProgressReport no_reports(ProgressTarget{}, KAVIO_PROGRESS_MODEL_LOAD, 0);
    bool loaded_here = false;
    const int32_t status = projector_cache().acquire(
        projector_key(model, mmproj_path, params), no_reports,
        [&](LoadedProjector& loaded, std::atomic<int64_t>&) {
            loaded.model = model.share();
            loaded.projector.reset(init());
            return loaded.projector ? KAVIO_OK : KAVIO_ERROR_MODEL_LOAD;
        },
        out.lease_, loaded_here);
    if (status == KAVIO_OK && !loaded_here) {
        KAVIO_DEBUG("llama_cpp VLM: {} shares the loaded projector ({} handles)", mmproj_path, out.users());
    }
    return status;
}

}  // namespace kavio::llama_plugin
