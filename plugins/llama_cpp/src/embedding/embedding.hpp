// Embeddings and cross-encoder reranking on llama.cpp: a model shared with the
// handles of the same file and load settings, and two reusable inference
// contexts per handle, one for each kind of request.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <llama.h>

#include "compute/compute_thread.hpp"
#include "generation/call_control.hpp"
#include "kavio/backend.hpp"
#include "llama_handles.hpp"
#include "models/shared_models.hpp"

namespace kavio::llama_plugin {

// Most rows llama.cpp takes in one context (its sequence limit).
inline constexpr int32_t kMaxRowsPerPass = 256;
// Most tokens (longest row x rows) run in one pass; larger requests run as
// several passes over groups of whole rows. Attention over a pass costs
// memory quadratic in its tokens, so this bounds a pass's compute buffers
// (a single row longer than this still runs, one row per pass).
inline constexpr int64_t kMaxTokensPerPass = 1024;

// How a request runs: in passes of at most rows_per_pass consecutive rows, on a
// context of tokens x rows_per_pass. One pass when the request fits the
// limits; otherwise the rows per pass are as many as the limits allow for the
// longest row.
struct PassPlan {
    int32_t tokens = 0;         // longest row of the request
    int32_t rows_per_pass = 0;  // rows of every pass but possibly the last
};
PassPlan plan_passes(const std::vector<std::vector<llama_token>>& rows);

class LlamaCppEmbedding final : public EmbeddingBackend {
public:
    LlamaCppEmbedding() = default;
    ~LlamaCppEmbedding() override;
    LlamaCppEmbedding(const LlamaCppEmbedding&) = delete;
    LlamaCppEmbedding& operator=(const LlamaCppEmbedding&) = delete;

    int create(const kavio_EmbeddingCreateInput* input) override;
    int encode(const kavio_EmbeddingEncodeInput* input, kavio_EmbeddingEncodeOutput* output) override;
    int get_runtime_stats(kavio_EmbeddingRuntimeStats* stats) override;
    int rerank(const kavio_EmbeddingRerankInput* input, kavio_EmbeddingRerankOutput* output) override;
    // Lock-free: marks the running encode or rerank, which stops before its
    // next pass (CancelGate).
    int cancel() override;
    void set_progress(kavio_ProgressSource source, const void* handle) override;
    // The model's tokens of a text (with ADD_SPECIAL: a row as encode_text
    // makes it).
    int tokenize(const kavio_TokenizeInput* input, kavio_TokenizeOutput* output) override;
    // Each text tokenized with the model's special tokens (no special-token
    // parsing), then the rows of encode.
    int encode_text(const kavio_EmbeddingEncodeTextInput* input,
                    kavio_EmbeddingEncodeOutput* output) override;

private:
    struct Session {
        ContextPtr context;
        int32_t tokens = 0;  // per row
        int32_t rows = 0;
    };

    // A context of at least tokens x rows for the request kind.
    int ensure_session(int32_t tokens, int32_t rows);
    int ensure_rerank_session(int32_t tokens, int32_t rows);
    int ensure(Session& session, int32_t tokens, int32_t rows, bool rank);

    // Whether a row fits the trained context; logs the row's index when not.
    bool row_fits(int64_t index, const std::vector<llama_token>& row) const;
    // The vectors of checked rows (encode and encode_text share this path:
    // passes, pooling, normalization).
    int encode_rows(const std::vector<std::vector<llama_token>>& rows,
                    kavio_EmbeddingEncodeOutput* output);

    std::vector<llama_token> tokenize_rerank_pair(const std::string& query,
                                                  const std::string& document) const;
    // Runs rows [first, last) as one batch on the session's context, which
    // is made at least plan-sized first.
    int run_pass(Session& session, const PassPlan& plan,
                 const std::vector<std::vector<llama_token>>& rows, size_t first, size_t last,
                 bool rank);

    // Reports rows_done and gives KAVIO_ERROR_CANCELLED (logged) when a
    // cancel or the progress hook stops the request before its next pass.
    int32_t before_pass(ProgressReport& report, size_t rows_done, const char* what) const;

    // Every call holds it: the contexts and their sizes are shared state.
    std::mutex mutex;
    ModelLease model;  // shared with the handles of the same file and settings
    Session embedding_session;
    Session rerank_session;
    ComputeThread compute;  // runs every computation of both contexts
    int32_t pooling = LLAMA_POOLING_TYPE_UNSPECIFIED;
    bool normalize = false;
    bool has_classifier = false;
    bool remote = false;  // may run on RPC servers (may_use_rpc)
    int32_t trained_context = 0;
    int32_t width = 0;  // of the vectors: llama_model_n_embd_out, not the hidden width
    std::string device_label = "cpu";
    CancelGate cancel_gate;
    ProgressTarget progress;  // set by the host around create
};


}  // namespace kavio::llama_plugin
