/*
 * Turns token rows or texts into embedding vectors, and query-document pairs into relevance
 * scores, with one llama.cpp model. Create loads the model and drops the contexts of the one
 * before; encode and encode_text both reduce their input to unpadded token rows and share
 * encode_rows, while rerank builds its own rows of pairs. Rows are split by plan_passes into
 * passes of bounded size, and run_pass decodes each pass in a context that ensure makes or reuses.
 * One mutex is held for the whole of each such call, so the helpers below them expect it held and
 * do not lock. A cancel or a refusing progress hook takes effect between passes, and results reach
 * the output struct only after the last pass and the check for lost servers.
 */
#include "embedding/embedding.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "checks/model_file_check.hpp"
#include "checks/regular_file.hpp"
#include "embedding/rerank_pair.hpp"
#include "generation/text_tokens.hpp"
#include "given.hpp"
#include "kavio/logging.hpp"
#include "placement/allocation_watch.hpp"
#include "placement/placement.hpp"
#include "placement/rpc_servers.hpp"

namespace kavio::llama_plugin {
namespace {

// A value outside the three named ones becomes UNSPECIFIED, which makes llama.cpp use the pooling
// the model file asks for; create also uses that result to tell the file inspection whether the
// caller chose a pooling.
int32_t llama_pooling_for(uint32_t pooling) noexcept {
    switch (pooling) {
        case KAVIO_EMBEDDING_POOLING_CLS:
            return LLAMA_POOLING_TYPE_CLS;
        case KAVIO_EMBEDDING_POOLING_MEAN:
            return LLAMA_POOLING_TYPE_MEAN;
        case KAVIO_EMBEDDING_POOLING_LAST:
            return LLAMA_POOLING_TYPE_LAST;
        default:
            return LLAMA_POOLING_TYPE_UNSPECIFIED;
    }
}

// The tokens of text, empty when llama.cpp cannot tokenize it.
std::vector<llama_token> tokens_of(const llama_vocab* vocab, const std::string& text,
                                   bool add_special, bool parse_special) {
    std::vector<llama_token> tokens;
    tokenize_text(vocab, text, add_special, parse_special, tokens);
    return tokens;
}

// Decides between llama_encode and llama_decode in run_pass. Create has refused models with both
// halves, so what is not encoder-only here goes through llama_decode.
bool encoder_only(const llama_model* model) {
    return llama_model_has_encoder(model) && !llama_model_has_decoder(model);
}

// The batch is held through a pointer, so two things must go: llama_batch_free releases the arrays
// that llama_batch_init allocated, and delete releases the struct itself.
struct BatchDeleter {
    void operator()(llama_batch* batch) const noexcept {
        llama_batch_free(*batch);
        delete batch;
    }
};

}  // namespace

// Sizes every pass for the longest row, so that one context fits them all. With a token limit of
// 1000 and a longest row of 300, 1000 / 300 gives 3 rows per pass, provided the row limit allows
// as many. A row longer than the token limit divides to 0 and is clamped to 1: it runs alone
// instead of being refused. Rows must not be empty, or rows_per_pass is 0 and the callers' loops
// have no step.
PassPlan plan_passes(const std::vector<std::vector<llama_token>>& rows) {
    size_t longest = 1;
    for (const auto& row : rows) longest = std::max(longest, row.size());
    const auto by_tokens = static_cast<int64_t>(kMaxTokensPerPass / static_cast<int64_t>(longest));
    const int64_t per_pass = std::clamp<int64_t>(by_tokens, 1, kMaxRowsPerPass);
    PassPlan plan;
    plan.tokens = static_cast<int32_t>(longest);
    plan.rows_per_pass = static_cast<int32_t>(std::min<int64_t>(per_pass, static_cast<int64_t>(rows.size())));
    return plan;
}

// A llama.cpp context refers to its model until it is freed, so both contexts go before the model.
LlamaCppEmbedding::~LlamaCppEmbedding() {
    rerank_session.context.reset();
    embedding_session.context.reset();
    model.reset();
}

// Loads into a local pointer and replaces the current model and its sessions only once every check
// has passed, so a refused file leaves a model loaded earlier in place.
int LlamaCppEmbedding::create(const kavio_EmbeddingCreateInput* input) {
    std::lock_guard<std::mutex> lock(mutex);
    if (input == nullptr || !given(input->model_path)) {
        KAVIO_ERROR("llama_cpp embedding: create input/model_path missing");
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    if (given(input->output_name)) {
        KAVIO_ERROR("llama_cpp embedding: output_name selects an ONNX graph output; GGUF has none");
        return KAVIO_ERROR_PARAMETER_NOT_SUPPORTED;
    }
    llama_model_params params = llama_model_default_params();
    if (!given(input->device)) {
        device_label = "default";
    } else if (std::strcmp(input->device, "cpu") == 0) {
        // Zero layers offloaded keeps the weights off any GPU; the same value is handed to
        // may_use_rpc further down.
        params.n_gpu_layers = 0;
        device_label = "cpu";
    } else {
        ggml_backend_dev_t device = ggml_backend_dev_by_name(input->device);
        if (device == nullptr) {
            KAVIO_ERROR("llama_cpp embedding: device '{}' does not exist", input->device);
            return KAVIO_ERROR_UNKNOWN_DEVICE;
        }
        const char* description = ggml_backend_dev_description(device);
        device_label = description != nullptr ? description : input->device;
    }
    // Tested before the inspection, so that a missing file or a directory is reported as a load
    // failure and not as a bad model format.
    if (!readable_file(input->model_path)) {
        KAVIO_ERROR("llama_cpp embedding: model {} is not a readable regular file", input->model_path);
        KAVIO_ERROR("llama_cpp embedding: cannot load {}", input->model_path);
        return KAVIO_ERROR_MODEL_LOAD;
    }
    const int32_t chosen_pooling = llama_pooling_for(input->pooling);
    // The file is inspected before llama.cpp loads it, and a non-empty hazard text refuses it. The
    // inspection also supplies classifier_head, which rerank depends on.
    const ModelFileFacts file = inspect_model_file(
        input->model_path,
        chosen_pooling == LLAMA_POOLING_TYPE_UNSPECIFIED ? ModelUse::embedding : ModelUse::embedding_chosen_pooling);
    if (!file.hazard.empty()) {
        KAVIO_ERROR("llama_cpp embedding: refusing {}: {}", input->model_path, file.hazard);
        return KAVIO_ERROR_INVALID_MODEL_FORMAT;
    }
    // Declared ahead of the load because llama.cpp calls back with its address throughout; it must
    // outlive llama_model_load_from_file.
    ProgressReport load_progress(progress, KAVIO_PROGRESS_MODEL_LOAD, 1000);
    if (load_progress.active()) {
        params.progress_callback = &ProgressReport::load_callback;
        params.progress_callback_user_data = &load_progress;
    }
    ModelPtr loaded(llama_model_load_from_file(input->model_path, params));
    // The load returns null for a refused progress callback as well as for a real failure, so the
    // refusal has to be asked for first or a cancel would be reported as a broken model.
    if (!loaded && load_progress.refused()) {
        KAVIO_ERROR("llama_cpp embedding: loading {} cancelled by the progress hook", input->model_path);
        return KAVIO_ERROR_CANCELLED;
    }
    if (!loaded) {
        KAVIO_ERROR("llama_cpp embedding: cannot load {}", input->model_path);
        return KAVIO_ERROR_MODEL_LOAD;
    }
    // The decoder of an encoder-decoder model needs the encoder's output of
    // the same text first (llama.cpp asserts "llama_encode must be called
    // first"), and what it returns then belongs to the decoder start token,
    // not to the text: such a model makes no text embeddings. An encoder-only
    // file of the same model (t5encoder) does.
    if (llama_model_has_encoder(loaded.get()) && llama_model_has_decoder(loaded.get())) {
        KAVIO_ERROR("llama_cpp embedding: refusing {}: an encoder-decoder model makes no embeddings; use its encoder alone",
                    input->model_path);
        return KAVIO_ERROR_INVALID_MODEL_FORMAT;
    }
    // llama.cpp sizes and fills its output vectors with the output width,
    // which a model may set below its hidden width (embedding_length_out).
    if (llama_model_n_embd_out(loaded.get()) < 1) {
        KAVIO_ERROR("llama_cpp embedding: model reports no embedding width");
        return KAVIO_ERROR_INVALID_MODEL_FORMAT;
    }
    // The sessions are emptied before the model is assigned: their contexts point into the old
    // model, which the assignment frees.
    rerank_session = Session{};
    embedding_session = Session{};
    model = std::move(loaded);
    remote = may_use_rpc(Placement{}, params.n_gpu_layers);
    has_classifier = file.classifier_head;
    pooling = chosen_pooling;
    normalize = input->normalize;
    trained_context = llama_model_n_ctx_train(model.get());
    width = llama_model_n_embd_out(model.get());
    KAVIO_LOG(KAVIO_LOG_INFO, "llama_cpp embedding: loaded {} (width {}, max tokens {})",
              input->model_path, width, trained_context);
    return KAVIO_OK;
}

// Embedding and rerank work keep separate contexts because the pooling type is fixed when a
// context is created; with a single one, alternating calls would rebuild it each time.
int LlamaCppEmbedding::ensure_session(int32_t tokens, int32_t rows) {
    return ensure(embedding_session, tokens, rows, false);
}

int LlamaCppEmbedding::ensure_rerank_session(int32_t tokens, int32_t rows) {
    return ensure(rerank_session, tokens, rows, true);
}

// Reuses the session when it is large enough in both tokens per row and rows, else replaces it
// with one of exactly the requested size. The size follows the last rebuild, not the largest seen:
// a session of 128 tokens x 8 rows serves 100 x 4, but a request for 200 x 2 rebuilds it, after
// which 128 x 8 needs another rebuild.
int LlamaCppEmbedding::ensure(Session& session, int32_t tokens, int32_t rows, bool rank) {
    if (session.context && session.tokens >= tokens && session.rows >= rows) return KAVIO_OK;
    // Multiplied in 64 bits, since the product of two int32_t values could overflow before the
    // cast.
    const auto size = static_cast<uint32_t>(static_cast<int64_t>(tokens) * rows);
    llama_context_params params = llama_context_default_params();
    params.n_ctx = size;
    params.n_batch = size;
    // The micro-batch is as large as the batch, so a pass is computed in one piece: an encoder
    // needs all its tokens at once, and pooling has to see the whole row.
    params.n_ubatch = size;
    // run_pass numbers the rows of a pass from 0, so the highest sequence id it uses is rows - 1.
    params.n_seq_max = static_cast<uint32_t>(rows);
    params.pooling_type = rank ? LLAMA_POOLING_TYPE_RANK : static_cast<enum llama_pooling_type>(pooling);
    params.embeddings = true;
    // One cache shared by all rows. With a cache per row, llama.cpp cuts a
    // decoder's batch into micro-batches of equal tokens per row, and the
    // pooled vector of a row longer than the shortest then covers only its
    // last piece (mean and first-token pooling go wrong).
    params.kv_unified = true;
    // Has to exist before the context is created, since it is asked afterwards whether an
    // allocation failed meanwhile; a null context alone does not tell lack of memory from other
    // causes.
    const AllocationWatch allocations;
    ContextPtr created(llama_init_from_model(model.get(), params));
    // Assigned even when creation failed, which frees the previous context too. The sizes are then
    // zeroed to match, and the next call starts from an empty session.
    session.context = std::move(created);
    if (!session.context) {
        session.tokens = 0;
        session.rows = 0;
        if (allocations.failed()) {
            KAVIO_ERROR("llama_cpp embedding: out of memory while allocating a context for {} x {} tokens",
                        rows, tokens);
            return KAVIO_ERROR_OUT_OF_MEMORY;
        }
        if (rank) {
            KAVIO_ERROR("llama_cpp embedding: cannot create a rerank context for {} x {} tokens", rows,
                        tokens);
        } else {
            KAVIO_ERROR("llama_cpp embedding: cannot create a context for {} x {} tokens", rows, tokens);
        }
        return KAVIO_ERROR_EMBEDDING;
    }
    session.tokens = tokens;
    session.rows = rows;
    return KAVIO_OK;
}

// Decodes rows first to last - 1 as one batch and leaves the results in the session's context for
// the caller to read before the next pass. Each row is a sequence of its own with positions from
// 0: rows of 3 and 2 tokens fill slots 0 to 2 as sequence 0 and slots 3 and 4 as sequence 1,
// positions 0 and 1.
int LlamaCppEmbedding::run_pass(Session& session, const PassPlan& plan,
                                const std::vector<std::vector<llama_token>>& rows, size_t first,
                                size_t last, bool rank) {
    int32_t total = 0;
    for (size_t r = first; r < last; ++r) total += static_cast<int32_t>(rows[r].size());
    // Asks for the plan's size and not this pass's own, so that a shorter last pass reuses the
    // context of the passes before it.
    const int status = ensure(session, plan.tokens, plan.rows_per_pass, rank);
    if (status != KAVIO_OK) return status;

    llama_context* ctx = session.context.get();
    // Sequence ids and positions start again at 0 in every pass, so cells left by the pass before
    // would collide with the new rows or be attended to by them.
    llama_memory_clear(llama_get_memory(ctx), true);
    std::unique_ptr<llama_batch, BatchDeleter> batch(new llama_batch(llama_batch_init(total, 0, 1)));
    int32_t slot = 0;
    for (size_t r = first; r < last; ++r) {
        for (size_t i = 0; i < rows[r].size(); ++i) {
            batch->token[slot] = rows[r][i];
            batch->pos[slot] = static_cast<llama_pos>(i);
            batch->n_seq_id[slot] = 1;
            batch->seq_id[slot][0] = static_cast<llama_seq_id>(r - first);
            // Output is requested for every token, not just the last: pooling works over the whole
            // row, and encode_rows reads single token vectors by batch slot when the model does
            // not pool.
            batch->logits[slot] = 1;
            ++slot;
        }
    }
    batch->n_tokens = total;
    const int32_t result = encoder_only(model.get()) ? llama_encode(ctx, *batch) : llama_decode(ctx, *batch);
    // Positive codes count as failures too; llama_decode returns 1, for instance, when it finds no
    // room in the cache for the batch.
    if (result != 0) {
        if (rank) {
            KAVIO_ERROR("llama_cpp embedding: rerank inference failed with status {}", result);
        } else {
            KAVIO_ERROR("llama_cpp embedding: inference failed with status {}", result);
        }
        return KAVIO_ERROR_EMBEDDING;
    }
    return KAVIO_OK;
}

// Takes no lock on purpose: encode, encode_text and rerank hold the mutex until they return, so a
// cancel that waited for it would arrive after the work was over.
int LlamaCppEmbedding::cancel() {
    cancel_gate.cancel();
    return KAVIO_OK;
}

// Stores the target for later calls; create, encode_rows and rerank each build their
// ProgressReport from it. The handle is kept as a bare pointer.
void LlamaCppEmbedding::set_progress(kavio_ProgressSource source, const void* handle) {
    progress = ProgressTarget{source, handle};
}

// Runs ahead of each pass, the first included, where it reports 0 rows. The hook's refusal and a
// cancel from another thread end the call alike; a pass already running is not interrupted, so a
// cancel waits at most for that pass.
int32_t LlamaCppEmbedding::before_pass(ProgressReport& report, size_t rows_done, const char* what) const {
    if (!report.update(static_cast<int64_t>(rows_done)) || cancel_gate.cancelled()) {
        KAVIO_ERROR("llama_cpp embedding: {} cancelled after {} rows", what, rows_done);
        return KAVIO_ERROR_CANCELLED;
    }
    return KAVIO_OK;
}

int LlamaCppEmbedding::encode(const kavio_EmbeddingEncodeInput* input,
                              kavio_EmbeddingEncodeOutput* output) {
    std::lock_guard<std::mutex> lock(mutex);
    const CancelGate::Call call(cancel_gate);
    if (!model) return KAVIO_ERROR_NOT_INITIALIZED;
    if (output == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    // Cleared before the remaining checks, so that a failing call leaves a null pointer and zero
    // counts in the output.
    std::memset(output, 0, sizeof(*output));
    // The limit on the product keeps the total token count within int32_t, in which run_pass adds
    // it up: 46341 x 46341 is 2147488281, above the maximum of 2147483647, and is refused.
    if (input == nullptr || input->input_ids == nullptr || input->batch_size < 1 ||
        input->seq_len < 1 ||
        static_cast<int64_t>(input->batch_size) * input->seq_len > std::numeric_limits<int32_t>::max()) {
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    const int32_t n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model.get()));
    std::vector<std::vector<llama_token>> rows(static_cast<size_t>(input->batch_size));
    for (int32_t r = 0; r < input->batch_size; ++r) {
        std::vector<llama_token>& row = rows[static_cast<size_t>(r)];
        for (int32_t c = 0; c < input->seq_len; ++c) {
            // The ids are stored row after row: with a seq_len of 5, row 2 and column 3 are at
            // index 13.
            const size_t index = static_cast<size_t>(r) * static_cast<size_t>(input->seq_len) + c;
            // Masked tokens are left out, not decoded as padding, and the rest close up: ids 0 0 7
            // 8 with mask 0 0 1 1 become the row 7 8 at positions 0 and 1. Padding may therefore
            // stand on either side, and its ids are not range-checked.
            if (input->attention_mask != nullptr && input->attention_mask[index] == 0) continue;
            const int64_t id = input->input_ids[index];
            if (id < 0 || id >= n_vocab) {
                KAVIO_ERROR("llama_cpp embedding: token id {} outside vocabulary of {} (wrong tokenizer?)",
                            id, n_vocab);
                return KAVIO_ERROR_INVALID_ARGUMENT;
            }
            row.push_back(static_cast<llama_token>(id));
        }
        // A row without tokens would have no sequence in the batch to read a vector from, and a
        // mean over it would divide by zero.
        if (row.empty()) {
            KAVIO_ERROR("llama_cpp embedding: row {} has no unmasked tokens", r);
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        if (!row_fits(r, row)) return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    return encode_rows(rows, output);
}

// Rows that are too long are refused, not cut, so that a vector never stands for part of a text
// unnoticed. A trained context of 0 or less sets no limit.
bool LlamaCppEmbedding::row_fits(int64_t index, const std::vector<llama_token>& row) const {
    if (trained_context > 0 && static_cast<int64_t>(row.size()) > trained_context) {
        KAVIO_ERROR("llama_cpp embedding: row {} has {} tokens, model was trained for {}", index,
                    row.size(), trained_context);
        return false;
    }
    return true;
}

// Expects the mutex held and at least one row, each with tokens. Ten rows at 4 per pass run as 0
// to 3, 4 to 7 and 8 to 9, and all write into one buffer in input order, so the split does not
// show in the result.
int LlamaCppEmbedding::encode_rows(const std::vector<std::vector<llama_token>>& rows,
                                   kavio_EmbeddingEncodeOutput* output) {
    std::unique_ptr<float, decltype(&std::free)> buffer(nullptr, &std::free);
    // Set up before the first pass and asked after the last vector is read, so that it spans all
    // the remote work of the call.
    const RemoteWatch watch(remote);
    const PassPlan plan = plan_passes(rows);
    ProgressReport report(progress, KAVIO_PROGRESS_EMBEDDING, static_cast<int64_t>(rows.size()));
    for (size_t first = 0; first < rows.size(); first += static_cast<size_t>(plan.rows_per_pass)) {
        const size_t last = std::min(rows.size(), first + static_cast<size_t>(plan.rows_per_pass));
        if (const int32_t stop = before_pass(report, first, "encode"); stop != KAVIO_OK) return stop;
        const int status = run_pass(embedding_session, plan, rows, first, last, false);
        if (status != KAVIO_OK) return status;
        // Allocated once, after the first pass has succeeded, for the rows of all passes. Until it
        // is released at the end, every early return frees it.
        if (!buffer) {
            buffer.reset(static_cast<float*>(
                std::malloc(sizeof(float) * static_cast<size_t>(width) * rows.size())));
            if (!buffer) return KAVIO_ERROR_OUT_OF_MEMORY;
        }
        // Fetched after run_pass, which may have replaced the session's context.
        llama_context* ctx = embedding_session.context.get();
        // Asked of the context because pooling may have been left to the model: what llama.cpp
        // settled on is known only once a context exists.
        if (llama_pooling_type(ctx) == LLAMA_POOLING_TYPE_RANK) {
            // Rank pooling gives one score per sequence, not a vector.
            KAVIO_ERROR("llama_cpp embedding: model pools by rank; use rerank, or open it with a "
                        "vector pooling");
            return KAVIO_ERROR_INVALID_EMBEDDING_OUTPUT;
        }
        // Without pooling llama.cpp gives one vector per token and none per sequence, so the mean
        // over the row is taken here.
        const bool own_mean = llama_pooling_type(ctx) == LLAMA_POOLING_TYPE_NONE;
        int32_t start = 0;  // batch slot of the row's first token
        for (size_t r = first; r < last; ++r) {
            float* out = buffer.get() + r * static_cast<size_t>(width);
            const auto seq = static_cast<llama_seq_id>(r - first);
            if (!own_mean) {
                const float* pooled = llama_get_embeddings_seq(ctx, seq);
                if (pooled == nullptr) {
                    KAVIO_ERROR("llama_cpp embedding: model produced no pooled vector for row {}", r);
                    return KAVIO_ERROR_INVALID_EMBEDDING_OUTPUT;
                }
                // Copied at once, since the vector belongs to the context and the next pass
                // overwrites it.
                std::memcpy(out, pooled, sizeof(float) * static_cast<size_t>(width));
            } else {
                std::fill(out, out + width, 0.0f);
                for (size_t i = 0; i < rows[r].size(); ++i) {
                    // Indexed by slot in the whole batch, not within the row: after a first row of
                    // 3 tokens, the second row's tokens start at 3.
                    const float* token = llama_get_embeddings_ith(ctx, start + static_cast<int32_t>(i));
                    if (token == nullptr) return KAVIO_ERROR_INVALID_EMBEDDING_OUTPUT;
                    for (int32_t k = 0; k < width; ++k) out[k] += token[k];
                }
                const float scale = 1.0f / static_cast<float>(rows[r].size());
                for (int32_t k = 0; k < width; ++k) out[k] *= scale;
            }
            start += static_cast<int32_t>(rows[r].size());
            // Scales the vector to length 1: (3, 4) has norm 5 and becomes (0.6, 0.8). The squares
            // are summed in double to limit rounding over wide vectors, and an all-zero vector
            // stays as it is, since dividing by its norm would give NaN.
            if (normalize) {
                double sum = 0.0;
                for (int32_t k = 0; k < width; ++k) sum += static_cast<double>(out[k]) * out[k];
                const double norm = std::sqrt(sum);
                if (norm > 0.0) {
                    const auto scale = static_cast<float>(1.0 / norm);
                    for (int32_t k = 0; k < width; ++k) out[k] *= scale;
                }
            }
        }
    }
    // A server lost while the vectors were read leaves them zero.
    if (watch.lost_logged("llama_cpp embedding")) return KAVIO_ERROR_EMBEDDING;
    report.update(static_cast<int64_t>(rows.size()));  // the end: nothing left to cancel
    // Ownership passes to the caller here, after the last possible failure; the memory comes from
    // malloc.
    output->embeddings = buffer.release();
    output->batch_size = static_cast<int32_t>(rows.size());
    output->embedding_dim = width;
    return KAVIO_OK;
}

int LlamaCppEmbedding::tokenize(const kavio_TokenizeInput* input, kavio_TokenizeOutput* output) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!model) return KAVIO_ERROR_NOT_INITIALIZED;
    return tokenize_request(llama_model_get_vocab(model.get()), input, output,
                            "llama_cpp embedding");
}

// Tokenizes and checks all texts before the first pass, so one unusable text fails the call
// without any computing.
int LlamaCppEmbedding::encode_text(const kavio_EmbeddingEncodeTextInput* input,
                                   kavio_EmbeddingEncodeOutput* output) {
    std::lock_guard<std::mutex> lock(mutex);
    const CancelGate::Call call(cancel_gate);
    if (!model) return KAVIO_ERROR_NOT_INITIALIZED;
    if (output == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    std::memset(output, 0, sizeof(*output));
    if (input == nullptr || input->texts == nullptr || input->text_count < 1) {
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    const llama_vocab* vocab = llama_model_get_vocab(model.get());
    std::vector<std::vector<llama_token>> rows(static_cast<size_t>(input->text_count));
    for (int32_t r = 0; r < input->text_count; ++r) {
        const char* text = input->texts[r];
        if (text == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
        std::vector<llama_token>& row = rows[static_cast<size_t>(r)];
        // The model's special tokens around the text; special-token text in
        // it stays text. Each row is checked as soon as it is made.
        const int32_t tokenized = tokenize_text(vocab, text, true, false, row);
        // An invalid-argument result is passed on as it is; any other failure is reported as
        // KAVIO_ERROR_TOKENIZE.
        if (tokenized == KAVIO_ERROR_INVALID_ARGUMENT) {
            KAVIO_ERROR("llama_cpp embedding: text {} cannot be tokenized", r);
            return tokenized;
        }
        if (tokenized != KAVIO_OK) {
            KAVIO_ERROR("llama_cpp embedding: llama.cpp cannot tokenize text {} ({} bytes)", r,
                        std::strlen(text));
            return KAVIO_ERROR_TOKENIZE;
        }
        if (row.empty()) {
            KAVIO_ERROR("llama_cpp embedding: row {} has no tokens (an empty text, and the model "
                        "adds no special tokens)", r);
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        if (!row_fits(r, row)) return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    return encode_rows(rows, output);
}

// Uses the model's own rerank template when it has one, else joins the parts with the special
// tokens its vocabulary asks for. With BOS 1, EOS 2, SEP 3 and all three switched on, query 10 11
// and document 20 become 1 10 11 2 3 20 2; with SEP switched off the 3 is missing.
std::vector<llama_token> LlamaCppEmbedding::tokenize_rerank_pair(const std::string& query,
                                                                 const std::string& document) const {
    const llama_vocab* vocab = llama_model_get_vocab(model.get());
    if (const char* tmpl = llama_model_chat_template(model.get(), "rerank")) {
        // Special-token parsing is on here because the template writes its markers as text, which
        // must become single tokens.
        return tokens_of(vocab, fill_rerank_template(tmpl, query, document), true, true);
    }
    llama_token separator = llama_vocab_eos(vocab);
    // A vocabulary without an EOS token closes both parts with its separator token instead; if it
    // has neither, nothing is closed.
    if (separator == LLAMA_TOKEN_NULL) separator = llama_vocab_sep(vocab);
    const bool close = llama_vocab_get_add_eos(vocab) && separator != LLAMA_TOKEN_NULL;
    std::vector<llama_token> tokens;
    if (llama_vocab_get_add_bos(vocab)) tokens.push_back(llama_vocab_bos(vocab));
    // No special tokens are added or parsed in the query and the document: the ones around them
    // are placed by hand, and marker text inside them stays ordinary text.
    const std::vector<llama_token> q = tokens_of(vocab, query, false, false);
    tokens.insert(tokens.end(), q.begin(), q.end());
    if (close) tokens.push_back(separator);
    if (llama_vocab_get_add_sep(vocab)) tokens.push_back(llama_vocab_sep(vocab));
    const std::vector<llama_token> d = tokens_of(vocab, document, false, false);
    tokens.insert(tokens.end(), d.begin(), d.end());
    if (close) tokens.push_back(separator);
    return tokens;
}

int LlamaCppEmbedding::rerank(const kavio_EmbeddingRerankInput* input,
                              kavio_EmbeddingRerankOutput* output) {
    std::lock_guard<std::mutex> lock(mutex);
    const CancelGate::Call call(cancel_gate);
    if (!model) return KAVIO_ERROR_NOT_INITIALIZED;
    if (output == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    std::memset(output, 0, sizeof(*output));
    if (input == nullptr || input->query == nullptr || input->documents == nullptr ||
        input->document_count < 1) {
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    // llama.cpp's output count means something only for a model with a classifier head, so without
    // one it is taken as 0 and refused below. More than one output is refused as well, since a
    // single score is returned per document.
    const uint32_t classifier_outputs = has_classifier ? llama_model_n_cls_out(model.get()) : 0;
    if (classifier_outputs != 1) {
        KAVIO_ERROR("llama_cpp embedding: model reports {} classifier outputs; rerank only supports "
                    "exactly 1 (no classifier head means this model cannot rerank at all)",
                    classifier_outputs);
        return KAVIO_ERROR_PARAMETER_NOT_SUPPORTED;
    }
    const std::string query = input->query;
    const char* tmpl = llama_model_chat_template(model.get(), "rerank");
    const size_t byte_limit = rerank_pair_byte_limit(trained_context);
    std::vector<std::vector<llama_token>> pairs(static_cast<size_t>(input->document_count));
    for (int32_t i = 0; i < input->document_count; ++i) {
        if (input->documents[i] == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
        const std::string_view document = input->documents[i];
        // Measures the pair in bytes before tokenizing, counting the template's text when there is
        // one, so that an oversized document is turned away without the cost of tokenizing it. The
        // exact token count is checked afterwards.
        const size_t bytes = tmpl != nullptr ? filled_rerank_length(tmpl, query, document)
                                             : query.size() + document.size();
        if (bytes > byte_limit) {
            KAVIO_ERROR("llama_cpp embedding: rerank pair {} has {} bytes, more than the {} allowed ({} "
                        "bytes per token of a {}-token context)",
                        i, bytes, byte_limit, kRerankBytesPerToken, byte_limit / kRerankBytesPerToken);
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        std::vector<llama_token>& pair = pairs[static_cast<size_t>(i)];
        pair = tokenize_rerank_pair(query, input->documents[i]);
        if (pair.empty()) {
            KAVIO_ERROR("llama_cpp embedding: rerank pair {} tokenized to zero tokens", i);
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        if (trained_context > 0 && static_cast<int64_t>(pair.size()) > trained_context) {
            KAVIO_ERROR("llama_cpp embedding: rerank pair {} has {} tokens, model was trained for {}", i,
                        pair.size(), trained_context);
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
    }

    std::unique_ptr<float, decltype(&std::free)> scores(
        static_cast<float*>(std::malloc(sizeof(float) * pairs.size())), &std::free);
    const RemoteWatch watch(remote);
    const PassPlan plan = plan_passes(pairs);
    ProgressReport report(progress, KAVIO_PROGRESS_EMBEDDING, static_cast<int64_t>(pairs.size()));
    for (size_t first = 0; first < pairs.size(); first += static_cast<size_t>(plan.rows_per_pass)) {
        const size_t last = std::min(pairs.size(), first + static_cast<size_t>(plan.rows_per_pass));
        if (const int32_t stop = before_pass(report, first, "rerank"); stop != KAVIO_OK) return stop;
        const int status = run_pass(rerank_session, plan, pairs, first, last, true);
        if (status != KAVIO_OK) return status;
        // A failed allocation is reported only after the first pass, so a cancel or a failure of
        // that pass is returned in its place.
        if (!scores) return KAVIO_ERROR_OUT_OF_MEMORY;
        for (size_t i = first; i < last; ++i) {
            // With rank pooling the sequence's result is its classifier output, here a single
            // float. It is stored as the model gives it, without scaling to a range, at the
            // document's index in the input.
            const float* score = llama_get_embeddings_seq(rerank_session.context.get(),
                                                          static_cast<llama_seq_id>(i - first));
            if (score == nullptr) {
                KAVIO_ERROR("llama_cpp embedding: model produced no rank score for document {}", i);
                return KAVIO_ERROR_INVALID_EMBEDDING_OUTPUT;
            }
            scores.get()[i] = score[0];
        }
    }
    if (watch.lost_logged("llama_cpp embedding")) return KAVIO_ERROR_EMBEDDING;
    report.update(static_cast<int64_t>(pairs.size()));  // the end: nothing left to cancel
    output->scores = scores.release();
    output->score_count = input->document_count;
    return KAVIO_OK;
}

// Answers before create as well, with -1 for the model size; -1 stands for a figure that is not
// available. It takes the mutex, so it waits for a running encode or rerank to finish.
int LlamaCppEmbedding::get_runtime_stats(kavio_EmbeddingRuntimeStats* stats) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stats == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    stats->model_bytes = model ? static_cast<int64_t>(llama_model_size(model.get())) : -1;
    stats->context_bytes = -1;
    stats->resident_bytes = -1;
    // Points into this object's own string and is not a copy: it holds until the label is next
    // changed or the object is destroyed.
    stats->device = device_label.c_str();
    return KAVIO_OK;
}

}  // namespace kavio::llama_plugin
