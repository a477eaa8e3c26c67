// Loaded models and projectors shared between handles: handles opened on the
// same file (the same file, not the same path: device, inode, size and
// modification time) with the same load settings share one llama_model, and
// VLM handles on one such model with the same projector file and settings
// share one libmtmd context. Each is freed with its last handle.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <llama.h>
#include <mtmd.h>

#include "generation/call_control.hpp"
#include "llama_handles.hpp"
#include "models/shared_cache.hpp"

namespace kavio::llama_plugin {

struct ProjectorDeleter {
    void operator()(mtmd_context* projector) const noexcept {
        if (projector != nullptr) mtmd_free(projector);
    }
};
using ProjectorPtr = std::unique_ptr<mtmd_context, ProjectorDeleter>;

// A model as the handles of one key share it.
struct LoadedModel {
    // The NULL-terminated device list llama.cpp was given (it keeps the
    // pointer); empty when llama.cpp chose. Outlives the model.
    std::vector<ggml_backend_dev_t> devices;
    ModelPtr model;
};

// A handle's share of a loaded model; the last share frees it.
class ModelLease {
public:
    llama_model* get() const noexcept { return lease_ ? lease_->model.get() : nullptr; }
    explicit operator bool() const noexcept { return static_cast<bool>(lease_); }
    void reset() noexcept { lease_.reset(); }
    // Another share of the same model.
    ModelLease share() const {
        ModelLease other;
        other.lease_ = lease_.share();
        return other;
    }
    // The shares of the model at the moment, this one included.
    int64_t users() const { return lease_.users(); }

private:
    friend int32_t acquire_model(const char*, const llama_model_params&, ProgressReport&, ModelLease&,
                                 const char*);
    SharedCache<LoadedModel>::Lease lease_;
};

// A projector as the VLM handles of one key share it.
struct LoadedProjector {
    ModelLease model;  // the language model it was made on; released after it
    ProjectorPtr projector;
    std::mutex encoding;
};

// A VLM handle's share of a projector. libmtmd keeps each encode's output and
// its graph's buffers in the context, so one encode runs at a time: hold
// encoding() from mtmd_encode_chunk until the output is copied. Tokenizing
// (mtmd_tokenize takes the context as const) and the queries need no lock.
class ProjectorLease {
public:
    mtmd_context* get() const noexcept { return lease_ ? lease_->projector.get() : nullptr; }
    explicit operator bool() const noexcept { return static_cast<bool>(lease_); }
    void reset() noexcept { lease_.reset(); }
    std::mutex& encoding() const noexcept { return lease_->encoding; }
    int64_t users() const { return lease_.users(); }

private:
    friend int32_t acquire_projector(const char*, const mtmd_context_params&, const ModelLease&,
                                     const std::function<mtmd_context*()>&, ProjectorLease&);
    SharedCache<LoadedProjector>::Lease lease_;
};

// What a file is, for sharing: device, inode, size and modification time;
// empty when the file cannot be examined.
std::string file_identity(const char* path);

// Whether some handle holds the model of path loaded with params now, so that
// another handle of it takes no memory for weights.
bool model_is_loaded(const char* path, const llama_model_params& params);

// A share of path loaded with params: the model a handle holds when the file
// and every setting of params that changes the loaded weights (devices,
// layers on them, split, load mode, extra buffer types, ...) are the same,
// else a new load (params' progress callback is called as llama.cpp loads,
// and the device list is copied into the shared model). While another create
// loads the same model this one waits for it, reporting the loader's progress
// through `progress`, and reports the end when it shares a loaded model
// (logged at debug under the prefix who: "<who>: <path> shares the loaded
// model (N handles)").
// Files that cannot be examined and params with metadata or buffer-type
// overrides are loaded for this handle alone.
// KAVIO_OK; KAVIO_ERROR_MODEL_LOAD when llama.cpp loads nothing (nothing
// logged: the caller says why, and whether its progress hook refused);
// KAVIO_ERROR_CANCELLED when `progress`'s hook refused while waiting.
int32_t acquire_model(const char* path, const llama_model_params& params, ProgressReport& progress,
                      ModelLease& out, const char* who);

// A share of the projector mmproj_path made with params on model: one a
// handle holds (logged at debug: "llama_cpp VLM: <path> shares the loaded
// projector (N handles)"), or the one init() makes (NULL on failure).
// Statuses as acquire_model (KAVIO_ERROR_MODEL_LOAD when init gives NULL).
int32_t acquire_projector(const char* mmproj_path, const mtmd_context_params& params, const ModelLease& model,
                          const std::function<mtmd_context*()>& init, ProjectorLease& out);

}  // namespace kavio::llama_plugin
