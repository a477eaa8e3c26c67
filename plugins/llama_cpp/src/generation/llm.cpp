/*
 * Runs text generation on a llama.cpp context that several handles may share, each with a sequence
 * of its own. create() or create_sequence() gives a handle its context, and calls that need one
 * answer KAVIO_ERROR_NOT_INITIALIZED before that. generate() and chat() meet in generate_locked(),
 * which keeps the cached prefix of the prompt, decodes the rest and lets SamplingLoop feed sampled
 * tokens back through decode(). cached_tokens mirrors the sequence's KV cache, so that a token's
 * index is its position, and changes to one must be matched in the other. Where both locks are
 * needed, the handle's mutex comes before shared->lock.
 */
#include "generation/llm.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "chat/chat_run.hpp"
#include "checks/model_file_check.hpp"
#include "checks/regular_file.hpp"
#include "checks/text_file.hpp"
#include "checks/thread_counts.hpp"
#include "models/shared_models.hpp"
#include "generation/generation_support.hpp"
#include "generation/sampler.hpp"
#include "generation/logit_bias.hpp"
#include "generation/session_file.hpp"
#include "generation/text_tokens.hpp"
#include "given.hpp"
#include "kavio/logging.hpp"
#include "placement/allocation_watch.hpp"
#include "placement/context_fit.hpp"
#include "placement/placement.hpp"
#include "placement/rpc_servers.hpp"
#include "plugin.hpp"

namespace kavio::llama_plugin {
namespace {

// What a state file says about itself before llama.cpp reads its state.
struct SessionHeader {
    // True once the file could be opened, whatever it holds.
    bool readable = false;
    // Set last, after the architecture name has been read, so a header that breaks off anywhere
    // leaves it false.
    bool valid = false;
    bool per_sequence = false;  // the state of one sequence, not of a whole context
    uint32_t token_count = 0;
    std::string architecture;  // of the model that wrote the state
};

// The layout: magic, version, token count (u32 each), the tokens, then the
// architecture name (u32 length, bytes), which opens a whole context's state
// and comes before a sequence's state (write_sequence_file). llama.cpp
// allocates that length before it reads the name, so a length the file
// cannot hold must be refused here.
SessionHeader read_session_header(const char* path) {
    SessionHeader header;
    std::ifstream file(path, std::ios::binary);
    if (!file) return header;
    header.readable = true;
    uint32_t fields[3] = {0, 0, 0};
    if (!file.read(reinterpret_cast<char*>(fields), sizeof(fields))) return header;
    // Magic and version together decide the kind of file. A pair that matches neither kind leaves
    // the header invalid.
    header.per_sequence = fields[0] == LLAMA_STATE_SEQ_MAGIC && fields[1] == LLAMA_STATE_SEQ_VERSION;
    if (!header.per_sequence && (fields[0] != LLAMA_SESSION_MAGIC || fields[1] != LLAMA_SESSION_VERSION)) {
        return header;
    }
    header.token_count = fields[2];
    uint32_t name_length = 0;
    // The token ids are skipped, not read: with 3 tokens the name's length stands at byte 12 + 3 *
    // 4 = 24. Seeking past the end of a file can succeed, so it is the read after it that catches
    // a file cut short among its tokens.
    if (!file.seekg(static_cast<std::streamoff>(header.token_count) * sizeof(llama_token), std::ios::cur) ||
        !file.read(reinterpret_cast<char*>(&name_length), sizeof(name_length))) {
        return header;
    }
    constexpr uint32_t kLongestName = 256;  // architecture names are short identifiers
    // Checked before the resize, so that a damaged length cannot ask for gigabytes.
    if (name_length > kLongestName) return header;
    header.architecture.resize(name_length);
    if (!file.read(header.architecture.data(), name_length)) return header;
    header.valid = true;
    return header;
}

// Fills tokens with a state file's prompt and hands its state part (from
// state_after bytes past the tokens) to load, which answers whether the state
// was read whole. llama.cpp's own file reader lets reads past the end of the
// file return nothing, so a count near the end of a cut file makes it loop on
// data that is not there; its reader of a memory block stops at the end. The
// file is therefore mapped and handed over as memory. The header must have
// been checked (read_session_header) and the token count must fit.
bool restore_state(const char* path, uint32_t token_count, size_t state_after, std::vector<llama_token>& tokens,
                   const std::function<bool(const uint8_t*, size_t)>& load) {
    const int fd = open_regular_file(path);
    if (fd < 0) return false;
    struct stat info {};
    void* mapped = MAP_FAILED;
    // mmap refuses a length of zero, so an empty file keeps MAP_FAILED and ends as a failed
    // restore. The descriptor can be closed right after, because a mapping outlives it.
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        mapped = ::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    if (mapped == MAP_FAILED) return false;
    const auto* bytes = static_cast<const uint8_t*>(mapped);
    const auto size = static_cast<size_t>(info.st_size);
    const size_t tokens_at = 3 * sizeof(uint32_t);
    // With 10 tokens and the name "llama", a sequence's state begins at 12 + 40 + (4 + 5) = 61.
    // For a whole context state_after is 0 and the state begins at 52, since there the name is
    // part of what llama.cpp reads.
    const size_t state_at = tokens_at + static_cast<size_t>(token_count) * sizeof(llama_token) + state_after;
    // At least one byte of state must follow. As the tokens lie before state_at, this check also
    // bounds the memcpy below.
    bool ok = state_at < size;
    if (ok) {
        // tokens is filled before the state is known to be good, so the caller may use it only
        // when the result is true.
        tokens.resize(token_count);
        if (token_count > 0) std::memcpy(tokens.data(), bytes + tokens_at, token_count * sizeof(llama_token));
        // As llama.cpp's file loader: the state must use up the rest of the file.
        ok = load(bytes + state_at, size - state_at);
    }
    ::munmap(mapped, size);
    return ok;
}

// A whole context's state file into the context.
bool restore_session(llama_context* context, const char* path, uint32_t token_count,
                     std::vector<llama_token>& tokens) {
    return restore_state(path, token_count, 0, tokens, [&](const uint8_t* state, size_t size) {
        return llama_state_set_data(context, state, size) == size;
    });
}

// A sequence's state file into sequence seq of the context.
bool restore_sequence(llama_context* context, llama_seq_id seq, const char* path, const SessionHeader& header,
                      std::vector<llama_token>& tokens) {
    // The length field and the name are stepped over here, because llama_state_seq_set_data
    // expects the sequence's state alone.
    const size_t name = sizeof(uint32_t) + header.architecture.size();
    return restore_state(path, header.token_count, name, tokens, [&](const uint8_t* state, size_t size) {
        return llama_state_seq_set_data(context, state, size, seq) == size;
    });
}

// Empty when the model has no such key. save_kv_cache writes this name before a sequence's state
// and load_kv_cache compares it with the file's, so a state from another architecture is turned
// away before llama.cpp reads it.
std::string model_architecture(const llama_model* model) {
    char name[256] = {};
    const int32_t n = llama_model_meta_val_str(model, "general.architecture", name, sizeof(name));
    return n > 0 ? std::string(name) : std::string();
}

}  // namespace

LlamaCppLlm::~LlamaCppLlm() { clear_model(); }

// Brings the handle back to its state before create(), and may be called when nothing is loaded.
// The sequence is given back while shared still points to the context, since the reset below can
// destroy it.
void LlamaCppLlm::clear_model() noexcept {
    logit_bias.clear();
    if (shared) {
        // The lock's scope ends before shared.reset(), which may destroy the context and this
        // mutex with it.
        std::lock_guard<std::mutex> lock(shared->lock);
        shared->give_back(seq);  // the context goes with its last handle
    }
    shared.reset();
    seq = 0;
    vocab = nullptr;
    cached_tokens.clear();
    logits.clear();
}

// Empties this handle's sequence and its token mirror together; other sequences of the context
// keep their cells. It takes no lock itself, so callers hold shared->lock. The two -1 stand for
// the whole range of positions.
void LlamaCppLlm::drop_cache() noexcept {
    if (shared) llama_memory_seq_rm(memory(), seq, -1, -1);
    cached_tokens.clear();
}

// Loading ---------------------------------------------------------------------

int LlamaCppLlm::create(const kavio_LlmCreateInput* input) {
    // The new model and context are built in locals, and the handle's old ones are given up only
    // by clear_model() near the end. A create that fails at any step before that leaves a loaded
    // handle as it was.
    std::lock_guard<std::mutex> lock(mutex);
    if (input == nullptr || !given(input->model_path)) {
        KAVIO_ERROR("llama_cpp: create requires a non-empty model_path");
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    if (const int32_t status = check_thread_counts(input->n_threads, input->n_threads_batch, "llama_cpp");
        status != KAVIO_OK) {
        return status;
    }
    if (const int32_t status = check_sequence_count(input->n_seq_max, "llama_cpp"); status != KAVIO_OK) {
        return status;
    }
    std::string template_text;
    // Template text given directly wins over a path, and the path is then not even opened. With
    // neither, template_text stays empty.
    if (given(input->chat_template)) {
        template_text = input->chat_template;
    } else if (given(input->chat_template_path)) {
        if (!read_text_file(input->chat_template_path, template_text)) {
            KAVIO_ERROR("llama_cpp: cannot read chat template {}", input->chat_template_path);
            return KAVIO_ERROR_FILE_NOT_FOUND;
        }
    }

    Placement placement;
    if (choose_placement(input->device, input->n_gpu_layers, placement) != KAVIO_OK) {
        KAVIO_ERROR("llama_cpp: device '{}' does not exist", input->device);
        return KAVIO_ERROR_UNKNOWN_DEVICE;
    }
    llama_model_params model_params = llama_model_default_params();
    model_params.n_gpu_layers = input->n_gpu_layers;
    placement.apply(model_params);

    // A FIFO or device would block or never end inside llama.cpp's reader;
    // what cannot be read is a model that does not load, as for llama.cpp.
    if (!readable_file(input->model_path)) {
        KAVIO_ERROR("llama_cpp: model {} is not a readable regular file", input->model_path);
        KAVIO_ERROR("llama_cpp: failed to load GGUF model {}", input->model_path);
        return KAVIO_ERROR_MODEL_LOAD;
    }
    // Looks at the file before llama.cpp parses it. A non-empty hazard is the reason for refusing
    // the model, and the attention facts found here are used for both the first choice of
    // attention and the one for the CPU retry.
    const ModelFileFacts file = inspect_model_file(input->model_path, ModelUse::generation);
    if (!file.hazard.empty()) {
        KAVIO_ERROR("llama_cpp: refusing GGUF model {}: {}", input->model_path, file.hazard);
        return KAVIO_ERROR_INVALID_MODEL_FORMAT;
    }
    llama_context_params ctx_params = context_params_for(*input, input->n_gpu_layers != 0);
    AttentionChoice attention =
        choose_attention(attention_setting, placement, input->n_gpu_layers, file.attention, ctx_params.n_threads);
    ctx_params.flash_attn_type = attention.type;
    // Comes before the weights are loaded, so a context refused here costs no load. The last
    // argument tells the check whether this model is in memory already.
    if (const int32_t status = fit_context_to_memory(input->model_path, model_params, ctx_params, "llama_cpp",
                                                     model_is_loaded(input->model_path, model_params));
        status != KAVIO_OK) {
        return status;
    }
    ProgressReport load_progress(progress, KAVIO_PROGRESS_MODEL_LOAD, 1000);
    // model_params keeps a pointer to load_progress, which must therefore outlive both
    // acquire_model calls, the CPU retry included. Without an active hook no callback is
    // installed.
    if (load_progress.active()) {
        model_params.progress_callback = &ProgressReport::load_callback;
        model_params.progress_callback_user_data = &load_progress;
    }
    // A refusal by the hook can reach this point as an ordinary load failure, so load_progress is
    // asked as well as the status. Whatever else went wrong becomes KAVIO_ERROR_MODEL_LOAD.
    const auto not_loaded = [&](int32_t status) {
        if (status == KAVIO_ERROR_CANCELLED || load_progress.refused()) {
            KAVIO_ERROR("llama_cpp: loading GGUF model {} cancelled by the progress hook", input->model_path);
            return KAVIO_ERROR_CANCELLED;
        }
        KAVIO_ERROR("llama_cpp: failed to load GGUF model {}", input->model_path);
        return KAVIO_ERROR_MODEL_LOAD;
    };
    ModelLease loaded;
    if (const int32_t status = acquire_model(input->model_path, model_params, load_progress, loaded, "llama_cpp");
        status != KAVIO_OK) {
        return not_loaded(status);
    }
    if (llama_model_has_encoder(loaded.get())) {
        KAVIO_ERROR("llama_cpp: encoder-decoder models are not supported by the LlmBackend API");
        return KAVIO_ERROR_INVALID_MODEL_FORMAT;
    }

    // Starts before the context is made and stays through the CPU retry, so that a failure of
    // either attempt can be told apart: memory ran out, or something else went wrong.
    const AllocationWatch allocations;
    ContextPtr created(llama_init_from_model(loaded.get(), ctx_params));
    // The CPU is tried only when the placement is not a named one and layers were to be offloaded.
    // A request that named its device gets the error instead of a silent change of device.
    if (!created && !placement.named && input->n_gpu_layers != 0) {
        KAVIO_WARN("llama_cpp: accelerator initialization failed; retrying on CPU");
        // The lease on the first model is let go before the model is acquired again without GPU
        // layers, so this handle does not hold both.
        loaded.reset();
        placement.use_cpu();
        placement.apply(model_params);
        model_params.n_gpu_layers = 0;
        ctx_params.offload_kqv = false;
        ctx_params.op_offload = false;
        // Flash attention was chosen for the accelerator, so the choice is made again for zero GPU
        // layers before the second context is created.
        attention = choose_attention(attention_setting, placement, 0, file.attention, ctx_params.n_threads);
        ctx_params.flash_attn_type = attention.type;
        const int32_t status = acquire_model(input->model_path, model_params, load_progress, loaded, "llama_cpp");
        // Only a cancel returns here. Any other failed load leaves created empty and falls through
        // to the errors below.
        if (status == KAVIO_ERROR_CANCELLED || (status != KAVIO_OK && load_progress.refused())) {
            return not_loaded(status);
        }
        if (loaded) created.reset(llama_init_from_model(loaded.get(), ctx_params));
    }
    if (!created && allocations.failed()) {
        KAVIO_ERROR("llama_cpp: out of memory while allocating the inference context (n_ctx {})",
                    ctx_params.n_ctx);
        return KAVIO_ERROR_OUT_OF_MEMORY;
    }
    if (!created) {
        KAVIO_ERROR("llama_cpp: failed to allocate inference context");
        return KAVIO_ERROR_MODEL_LOAD;
    }
    const uint32_t n_ctx = llama_n_ctx(created.get());
    // Context size and positions are handled as int32_t from here on, so a larger context would
    // overflow them; a zero context or batch could evaluate nothing.
    if (n_ctx == 0 || n_ctx > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ||
        llama_n_batch(created.get()) == 0) {
        KAVIO_ERROR("llama_cpp: backend returned an invalid context configuration");
        return KAVIO_ERROR_MODEL_LOAD;
    }

    auto made = std::make_shared<SharedContext>();
    // Uses the placement and layer count as they stand after a possible CPU retry, not those of
    // the request.
    made->remote = may_use_rpc(placement, model_params.n_gpu_layers);
    made->model = std::move(loaded);
    made->context = std::move(created);
    made->vocab = llama_model_get_vocab(made->model.get());
    made->chat_template.assign(made->model.get(), std::move(template_text));
    made->device_label = std::move(placement.label);
    made->attention_path = attention.description;
    made->open_sequences();
    // Recurrent models fold all past tokens into one state, so a span in the middle cannot be
    // taken out. Without can_shift, evict_for_space frees nothing and a full context ends
    // generation with "context_length".
    made->can_shift = llama_memory_can_shift(made->memory()) && !llama_model_is_recurrent(made->model.get());

    // Nothing below can fail the call, so the old context is given back only now. The handle that
    // made the context works in sequence 0; handles from create_sequence() get the id that
    // open_sequence_handle finds free.
    clear_model();
    shared = std::move(made);
    seq = 0;
    vocab = shared->vocab;
    char description[256] = {};
    llama_model_desc(shared->model.get(), description, sizeof(description));
    KAVIO_LOG(KAVIO_LOG_INFO, "llama_cpp: loaded {} [{}], context={}, batch={}, device={}, {}",
              input->model_path, description[0] != '\0' ? description : "GGUF", shared->context_size,
              llama_n_batch(ctx()), shared->device_label, attention.description);
    return KAVIO_OK;
}

int LlamaCppLlm::create_sequence(LlmBackend** out) {
    std::lock_guard<std::mutex> own(mutex);
    if (!shared) return KAVIO_ERROR_NOT_INITIALIZED;
    // The new handle shares the context and vocabulary and copies the attention setting and
    // keep_count. It starts with no cached tokens and no logit bias, whatever this handle has
    // gathered.
    return open_sequence_handle(*shared, "llama_cpp", out, [&](llama_seq_id free) {
        auto created = std::make_unique<LlamaCppLlm>(attention_setting);
        created->shared = shared;
        created->seq = free;
        created->vocab = vocab;
        created->keep_count = keep_count;
        return created;
    });
}

// Tokens and text -------------------------------------------------------------------

int LlamaCppLlm::tokenize(const kavio_TokenizeInput* input, kavio_TokenizeOutput* output) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!shared) return KAVIO_ERROR_NOT_INITIALIZED;
    // Only the vocabulary is needed, so shared->lock is not taken and this call does not wait for
    // another handle's work on the context.
    return tokenize_request(vocab, input, output, "llama_cpp");
}

int LlamaCppLlm::detokenize(const kavio_DetokenizeInput* input, kavio_DetokenizeOutput* output) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!shared) return KAVIO_ERROR_NOT_INITIALIZED;
    if (input == nullptr || output == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    // Cleared before the remaining checks, so that a failure past this point leaves the caller no
    // stale pointer to free.
    output->text = nullptr;
    if (input->token_count < 0 || (input->token_count > 0 && input->token_ids == nullptr)) {
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    std::string text;
    const int32_t status =
        detokenize_ids(vocab, input->token_ids, input->token_count,
                       (input->flags & KAVIO_DETOKENIZE_RENDER_SPECIAL) != 0, "llama_cpp", text);
    if (status != KAVIO_OK) return status;
    output->text = copy_to_c_heap(text);
    return output->text != nullptr ? KAVIO_OK : KAVIO_ERROR_OUT_OF_MEMORY;
}

size_t LlamaCppLlm::reusable_prefix(const std::vector<llama_token>& prompt) const {
    if (cached_tokens.empty() || prompt.empty()) return 0;
    // One prompt token is left over even when the cache holds them all, because sampling needs the
    // logits of a token evaluated now. A 4-token prompt fully in the cache gives 3. Cached 1, 5,
    // 9, 4 against prompt 1, 5, 7 gives 2.
    const size_t limit = std::min(cached_tokens.size(), prompt.size() - 1);
    size_t n = 0;
    while (n < limit && cached_tokens[n] == prompt[n]) ++n;
    return n;
}

SamplerPtr LlamaCppLlm::make_sampler(const kavio_SamplerConfig* config, int32_t& status,
                                     bool& has_grammar) const {
    SamplerPtr chain = with_logit_bias(make_sampler_chain(vocab, config, status, has_grammar), vocab, logit_bias);
    // A null chain with an unchanged status is taken as a failed allocation. Callers can thus
    // return status whenever the chain is null.
    if (!chain && status == KAVIO_OK) status = KAVIO_ERROR_OUT_OF_MEMORY;
    return chain;
}

int LlamaCppLlm::set_logit_bias(const kavio_LogitBiasInput* input) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!shared) return KAVIO_ERROR_NOT_INITIALIZED;
    // The list is read when a sampler is built, so it applies from the next generation on, and it
    // lasts until it is set again or the model is cleared. Cached tokens stay usable, since a bias
    // changes the choice of tokens and not their evaluation.
    return checked_logit_bias(vocab, input, "llama_cpp", logit_bias);
}

// Decoding and context shift -----------------------------------------------------------

int32_t LlamaCppLlm::evict_for_space(int32_t needed) {
    if (!shared->can_shift) return 0;
    const int32_t context_size = shared->context_size;
    const auto cached = static_cast<int32_t>(cached_tokens.size());
    const int32_t head = std::min(keep_count, cached);
    const int32_t evictable = cached - head;
    // With a context of 100, all of it cached, keep_count 10 and needed 1, wanted is 1 + 100 - 100
    // + 1 = 2 and evictable is 90. Half of evictable is larger, so 45 tokens go and 55 stay.
    // Taking half spaces the shifts out; taking only wanted would shift again almost at once.
    const int32_t wanted = needed + cached - context_size + 1;
    int32_t discard = std::max(wanted, evictable / 2);
    // With a large keep_count this can be less than wanted. The caller then has to ask again or
    // give up, and when the kept head covers the whole cache nothing is freed.
    discard = std::min(discard, evictable);
    if (discard <= 0) return 0;
    // The span has to be empty before the tail slides into it. In the example positions 10 to 54
    // are removed and 55 to 99 become 10 to 54. Erasing the same span from cached_tokens keeps
    // index and position equal, which decode_chunk relies on for first_pos.
    llama_memory_seq_rm(memory(), seq, head, head + discard);
    llama_memory_seq_add(memory(), seq, head + discard, cached, -discard);
    cached_tokens.erase(cached_tokens.begin() + head, cached_tokens.begin() + head + discard);
    KAVIO_LOG(KAVIO_LOG_INFO, "llama_cpp: context shift evicted {} tokens (head {}, cached {} -> {})",
              discard, head, cached, cached_tokens.size());
    return discard;
}

// A stopped decode may have finished some of the chunk's micro-batches. The highest position in
// the cache tells how many: with 100 tokens before, a chunk of 64 and a highest position of 131,
// kept is 132 and the first 32 tokens of the chunk join the mirror. An empty sequence reports -1,
// hence 0 kept.
void LlamaCppLlm::keep_evaluated(const llama_token* chunk, int32_t length) {
    const auto before = static_cast<int64_t>(cached_tokens.size());
    const int64_t kept = static_cast<int64_t>(llama_memory_seq_pos_max(memory(), seq)) + 1;
    // Outside this range the mirror can no longer be matched to the cache, and a wrong mirror
    // would make later prompts reuse the wrong text. Both are emptied.
    if (kept < before || kept > before + length) {
        KAVIO_WARN("llama_cpp: cache holds {} tokens after a stopped decode, expected {} to {}; dropping it",
                   kept, before, before + length);
        drop_cache();
        return;
    }
    cached_tokens.insert(cached_tokens.end(), chunk, chunk + (kept - before));
}

// Evaluates one chunk after the cached tokens, shifting the context when there is no room. Returns
// llama_decode's codes: 0 done, 1 no room, 2 stopped. On 0 the caller adds the chunk to
// cached_tokens; on 2 the evaluated part has been added here.
int32_t LlamaCppLlm::decode_chunk(const llama_token* chunk, int32_t length) {
    // Positions follow the sequence's cache, which a shift may have moved.
    Submission submission{seq, chunk, length, static_cast<llama_pos>(cached_tokens.size()), &cancel_gate, &logits};
    int32_t result = shared->batcher.decode(submission);
    if (result == 1 || result == 2) {
        // The first attempt runs without this lock. The retry changes the cache, so shifting and
        // decoding again happen under one hold of it.
        std::lock_guard<std::mutex> lock(shared->lock);
        // Each turn evicts at least one token and the head is never touched, so the loop ends.
        // first_pos is worked out again because the shift has moved the end of the sequence.
        while (result == 1 && evict_for_space(length) > 0) {
            submission.first_pos = static_cast<llama_pos>(cached_tokens.size());
            result = shared->batcher.decode_alone(submission, true);
        }
        // Stands after the loop because a retry can be stopped too, and then the shifted cache is
        // what must be compared.
        if (result == 2) keep_evaluated(chunk, length);
    }
    return result;
}

// Evaluates tokens in chunks: 1000 tokens at a batch size of 512 go as 512 and 488. The mirror
// grows after each chunk, so chunks done before a failure or cancel stay cached and a repeated
// prompt can start from them.
int LlamaCppLlm::decode(const llama_token* tokens, size_t count, ProgressReport* progress) {
    if (count < 1) return KAVIO_OK;
    const bool reporting = progress != nullptr && progress->active();
    // Reporting steps are micro-batches, so that a hook sees each and its
    // refusal stops before the next; so are a prompt's chunks on a context of
    // several sequences, so that the others' tokens go on between them.
    const bool chunked = reporting || shared->sequences() > 1;
    const size_t batch_size = std::max<uint32_t>(1, chunked ? llama_n_ubatch(ctx()) : llama_n_batch(ctx()));
    size_t done = 0;
    while (done < count) {
        const auto length = static_cast<int32_t>(std::min(batch_size, count - done));
        const llama_token* chunk = tokens + done;
        const int32_t result = decode_chunk(chunk, length);
        // The chunk is not added here: keep_evaluated has already put its evaluated part into the
        // mirror or dropped the cache.
        if (result == 2) {
            KAVIO_DEBUG("llama_cpp: decode cancelled; {} tokens cached", cached_tokens.size());
            return KAVIO_ERROR_CANCELLED;
        }
        if (result != 0) {
            KAVIO_ERROR("llama_cpp: decode failed with code {}", result);
            // Code 1 gets this far only when shifting could not free enough room, or the model
            // cannot shift.
            if (result == 1) return KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED;
            return KAVIO_ERROR_GENERATION;
        }
        cached_tokens.insert(cached_tokens.end(), chunk, chunk + length);
        done += static_cast<size_t>(length);
        // Asked after the chunk is in the mirror, so a refusal loses no evaluated token. A refusal
        // at the last chunk still counts as a cancel.
        if (reporting && !progress->update(static_cast<int64_t>(done))) return KAVIO_ERROR_CANCELLED;
    }
    return KAVIO_OK;
}

// Generation ---------------------------------------------------------------------

int LlamaCppLlm::cancel() {
    // Takes no mutex on purpose: a running generate() holds it until it ends, and a cancel that
    // waited for it would come too late.
    cancel_gate.cancel();
    return KAVIO_OK;
}

void LlamaCppLlm::set_progress(kavio_ProgressSource source, const void* handle) {
    progress = ProgressTarget{source, handle};
}

int LlamaCppLlm::generate(const kavio_LlmGenerateInput* input, kavio_LlmGenerateOutput* output) {
    std::lock_guard<std::mutex> lock(mutex);
    // Opened once the mutex is held, so it spans this call's own work and not the wait for an
    // earlier one.
    const CancelGate::Call call(cancel_gate);
    return generate_locked(input, output, nullptr);
}

int LlamaCppLlm::chat(const kavio_ChatInput* input, kavio_ChatOutput* output) {
    std::lock_guard<std::mutex> lock(mutex);
    const CancelGate::Call call(cancel_gate);
    if (!shared) return KAVIO_ERROR_NOT_INITIALIZED;
    if (input == nullptr || output == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    std::memset(output, 0, sizeof(*output));
    ChatRun run(vocab, "llama_cpp");
    int32_t status = KAVIO_OK;
    {
        // The scope must close before generation. generate_locked takes shared->lock itself, and
        // locking a std::mutex twice on one thread would hang.
        std::lock_guard<std::mutex> context_lock(shared->lock);  // the handles on the context share the template
        status = run.prepare(*input, shared->chat_template, nullptr);
    }
    if (status != KAVIO_OK) return status;
    const auto generation = run.generation_input<kavio_LlmGenerateInput>();
    // run owns the hooks that generation calls back into, so it has to live until generate_locked
    // returns. finish receives the generation's status even when it is a failure.
    return run.finish(generate_locked(&generation, &output->generation, &run.hooks()), *output);
}

// Does the work of generate() and chat(); the caller holds mutex and has opened the
// CancelGate::Call. hooks is null for plain generation. Past the argument checks output is zeroed,
// so an error return leaves no text in it.
int LlamaCppLlm::generate_locked(const kavio_LlmGenerateInput* input, kavio_LlmGenerateOutput* output,
                                 const GenerationHooks* hooks) {
    if (!shared) return KAVIO_ERROR_NOT_INITIALIZED;
    if (input == nullptr || output == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    std::memset(output, 0, sizeof(*output));
    if (input->token_count < 0 || (input->token_count > 0 && input->tokens == nullptr)) {
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    // Token ids win over prompt text when both are given.
    const bool pretokenized = input->tokens != nullptr && input->token_count > 0;
    if (pretokenized) {
        // Ids outside the vocabulary would reach llama.cpp's lookups unchecked.
        const int32_t n_vocab = llama_vocab_n_tokens(vocab);
        for (int32_t i = 0; i < input->token_count; ++i) {
            if (input->tokens[i] < 0 || input->tokens[i] >= n_vocab) return KAVIO_ERROR_INVALID_ARGUMENT;
        }
    }

    int32_t max_tokens = kDefaultMaxTokens;
    StopStreamState stream;
    const kavio_SamplerConfig* sampler_config = nullptr;
    if (const kavio_GenerationConfig* config = input->config) {
        if (config->max_tokens > 0) max_tokens = config->max_tokens;
        if (const int32_t status = read_stop_strings(*config, "llama_cpp", stream); status != KAVIO_OK) {
            return status;
        }
        sampler_config = config->sampler;
        // A positive n_keep stays in force for later calls, and new sequence handles copy it. Zero
        // or less leaves the earlier value.
        if (config->n_keep > 0) keep_count = config->n_keep;
        const auto cached = static_cast<int32_t>(cached_tokens.size());
        if (config->n_past < 0 || config->n_past > cached) {
            KAVIO_ERROR("llama_cpp: n_past={} is invalid for {} cached tokens", config->n_past, cached);
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        // With 50 cached tokens and n_past 20, positions from 20 on are removed and 20 tokens
        // stay. Zero trims nothing here and leaves it to the prefix comparison below. Either way
        // the request passes its whole prompt, not just the part after n_past.
        if (config->n_past > 0 && config->n_past < cached) {
            std::lock_guard<std::mutex> context_lock(shared->lock);
            // Some memories, recurrent ones among them, cannot drop part of a sequence. The mirror
            // is cut only after the backend has agreed, so a refusal leaves both as they were.
            if (!llama_memory_seq_rm(memory(), seq, config->n_past, -1)) {
                KAVIO_ERROR("llama_cpp: backend cannot trim KV cache to n_past={}", config->n_past);
                return KAVIO_ERROR_NOT_SUPPORTED;
            }
            cached_tokens.resize(static_cast<size_t>(config->n_past));
        }
    }

    std::vector<llama_token> prompt;
    if (pretokenized) {
        prompt.assign(input->tokens, input->tokens + input->token_count);
    } else {
        if (input->prompt == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
        // Always with the vocabulary's special tokens, so that the same text
        // gives the same tokens whatever the cache holds.
        const int status = tokenize_text(vocab, input->prompt, true, true, prompt);
        if (status != KAVIO_OK) return status;
    }
    if (prompt.empty()) return KAVIO_ERROR_INVALID_ARGUMENT;

    // A context shift makes room for generated tokens only: a prompt that
    // does not fit is refused before anything is evaluated, whatever the
    // batch size it would be evaluated in.
    const size_t reuse = reusable_prefix(prompt);
    const int32_t context_size = shared->context_size;
    // A prompt that fills the context exactly is let through. The loop then has to shift before
    // its first token is evaluated, or ends with "context_length".
    if (prompt.size() > static_cast<size_t>(context_size)) {
        KAVIO_ERROR("llama_cpp: prompt would exceed context (used={}, prompt={}, capacity={})", reuse,
                    prompt.size(), context_size);
        return KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED;
    }
    if (reuse < cached_tokens.size()) {
        std::lock_guard<std::mutex> context_lock(shared->lock);
        // With 8 cached tokens and 5 reusable, positions from 5 on go. When nothing matches, or
        // the backend cannot remove a tail, the whole sequence is dropped and the prompt is
        // evaluated from its first token.
        if (reuse > 0 && llama_memory_seq_rm(memory(), seq, static_cast<llama_pos>(reuse), -1)) {
            cached_tokens.resize(reuse);
        } else {
            drop_cache();
        }
    }
    // Read again and not taken from reuse, since drop_cache() may have brought it to 0.
    const size_t reused = cached_tokens.size();
    if (reused > 0) {
        KAVIO_DEBUG("llama_cpp: prefix cache reused {} tokens, evaluating {}", reused,
                    prompt.size() - reused);
    }

    int32_t status = KAVIO_OK;
    SamplerPtr chain;
    // The chat's sampler is primed by its own hook. Otherwise the prompt is shown to the chain
    // here, so that penalties know its tokens. A chain with a grammar is left out: the grammar
    // describes the answer, and the prompt's tokens would not fit it.
    if (hooks != nullptr) {
        chain = with_logit_bias(hooks->make_sampler(sampler_config, prompt.data(), prompt.size(), status), vocab,
                                logit_bias);
        if (!chain && status == KAVIO_OK) status = KAVIO_ERROR_OUT_OF_MEMORY;
    } else {
        bool has_grammar = false;
        chain = make_sampler(sampler_config, status, has_grammar);
        if (chain && !has_grammar) prime_sampler(chain.get(), prompt.data(), prompt.size());
    }
    if (!chain) return status;

    // Tokenizing and building the sampler lie before this point, so the reported times leave them
    // out.
    const int64_t start = now_us();
    SamplingLoop loop(chain.get(), ctx(), vocab, input->on_token, input->user_data, max_tokens,
                      std::move(stream), &cancel_gate);
    loop.logits = &logits;  // the context's own outputs may be another sequence's by then
    const RemoteWatch watch(shared->remote);
    loop.remote = &watch;
    loop.hooks = hooks;
    const StepBatcher::Active generating(shared->batcher, seq);
    ProgressReport prompt_progress(progress, KAVIO_PROGRESS_PROMPT,
                                   static_cast<int64_t>(prompt.size() - reused));
    // At least one token remains to be evaluated, because reusable_prefix stops one short of the
    // prompt. This fills logits, from which the loop samples its first token.
    status = decode(prompt.data() + reused, prompt.size() - reused, &prompt_progress);
    loop.first_token_us = now_us();  // the prompt's end, until a token comes
    // A cancel during the prompt is a normal end: the result is KAVIO_OK with empty text, no
    // generated tokens and the reason "user". What was evaluated stays cached for the next call.
    if (status == KAVIO_ERROR_CANCELLED) {
        KAVIO_LOG(KAVIO_LOG_INFO, "llama_cpp: generation cancelled during the prompt ({} of {} tokens cached)",
                   cached_tokens.size(), prompt.size());
        loop.finish = "user";
        return fill_generation_output(*output, loop, start, now_us(), static_cast<int64_t>(prompt.size()));
    }
    if (status != KAVIO_OK) return status;

    // Generated tokens go through decode() too and so join cached_tokens, which lets a follow-up
    // prompt that repeats the answer reuse them. An end-of-generation token ends the loop before
    // it is evaluated and is not cached.
    status = loop.run(
        KAVIO_ERROR_GENERATION,
        [&] {
            // The lock is taken only when the context is full. A shift then frees up to half of
            // the evictable tokens, so most later turns take this short way.
            if (static_cast<int32_t>(cached_tokens.size()) < context_size) return true;
            std::lock_guard<std::mutex> context_lock(shared->lock);
            return evict_for_space(1) > 0;
        },
        [&](llama_token token) { return decode(&token, 1); });
    if (status != KAVIO_OK) return status;
    return fill_generation_output(*output, loop, start, now_us(), static_cast<int64_t>(prompt.size()));
}

// Chat template ---------------------------------------------------------------------

int LlamaCppLlm::apply_chat_template(const kavio_LlmApplyChatTemplateInput* input,
                                     kavio_LlmApplyChatTemplateOutput* output) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!shared) return KAVIO_ERROR_NOT_INITIALIZED;
    if (input == nullptr || output == nullptr || input->message_count < 0 ||
        (input->message_count > 0 && input->messages == nullptr)) {
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    output->prompt = nullptr;
    if (given(input->tools)) {
        KAVIO_DEBUG("llama_cpp: tools were supplied, but llama_chat_apply_template has no tools parameter");
    }
    std::vector<llama_chat_message> messages;
    messages.reserve(static_cast<size_t>(input->message_count));
    for (int32_t i = 0; i < input->message_count; ++i) {
        const kavio_ChatMessage& m = input->messages[i];
        // The messages only point into the caller's strings, which must stay in place until the
        // template has been rendered. A missing role reads as "user" and missing content as empty
        // text.
        messages.push_back({m.role != nullptr ? m.role : "user", m.content != nullptr ? m.content : ""});
    }
    std::string prompt;
    int32_t status = KAVIO_OK;
    {
        std::lock_guard<std::mutex> context_lock(shared->lock);  // the handles on the context share the template
        status = shared->chat_template.render(messages, input->add_generation_prompt, "llama_cpp", prompt);
    }
    if (status != KAVIO_OK) return status;
    output->prompt = copy_to_c_heap(prompt);
    return output->prompt != nullptr ? KAVIO_OK : KAVIO_ERROR_OUT_OF_MEMORY;
}

// KV cache files, reset, facts ------------------------------------------------------------

int LlamaCppLlm::save_kv_cache(const kavio_KvCacheSaveInput* input, kavio_KvCacheSaveOutput*) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!shared) return KAVIO_ERROR_NOT_INITIALIZED;
    if (input == nullptr || !given(input->path)) return KAVIO_ERROR_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> context_lock(shared->lock);
    // Written aside and renamed over the old file only when whole, so that a
    // failed save (disk full, file size limit) leaves the last good state.
    // The layout read_session_header describes: three u32, the tokens, the
    // state (of the whole context when it has one sequence, else of this
    // handle's sequence after the architecture's name).
    const bool whole = shared->sequences() == 1;
    const std::string architecture = model_architecture(shared->model.get());
    const uint64_t head = 3 * sizeof(uint32_t) + cached_tokens.size() * sizeof(llama_token);
    // A whole context's state already contains the architecture name, so only a sequence's file
    // counts it separately. With 100 tokens head is 12 + 400 = 412, and "llama" adds 4 + 5 bytes
    // before the sequence's state.
    const uint64_t bytes = whole ? head + llama_state_get_size(ctx())
                                 : head + sizeof(uint32_t) + architecture.size() + llama_state_seq_get_size(ctx(), seq);
    const std::string failure = save_session_file(input->path, bytes, [&](const char* temporary) {
        if (whole) {
            // llama_state_save_file writes the three header fields and the tokens itself; for a
            // single sequence write_sequence_file has to lay them out.
            return shared->compute.run([&] {
                return llama_state_save_file(ctx(), temporary, cached_tokens.data(), cached_tokens.size());
            });
        }
        return write_sequence_file(temporary, cached_tokens, architecture, [&](std::vector<uint8_t>& state) {
            return shared->compute.run([&] {
                state.resize(llama_state_seq_get_size(ctx(), seq));
                // A count other than the buffer's size means the state was not copied whole, and
                // the save then fails.
                return llama_state_seq_get_data(ctx(), state.data(), state.size(), seq) == state.size();
            });
        });
    });
    if (!failure.empty()) {
        KAVIO_ERROR("llama_cpp: failed to save session {}: {}", input->path, failure);
        return KAVIO_ERROR_UNKNOWN;
    }
    return KAVIO_OK;
}

int LlamaCppLlm::load_kv_cache(const kavio_KvCacheLoadInput* input, kavio_KvCacheLoadOutput*) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!shared) return KAVIO_ERROR_NOT_INITIALIZED;
    if (input == nullptr || !given(input->path)) return KAVIO_ERROR_INVALID_ARGUMENT;
    if (!readable_file(input->path)) {
        KAVIO_ERROR("llama_cpp: session {} is not a readable regular file", input->path);
        KAVIO_ERROR("llama_cpp: failed to load session {}", input->path);
        return KAVIO_ERROR_INVALID_MODEL_FORMAT;
    }

    // Refuse what can be refused before llama.cpp touches the state, so that
    // the cache and its token mirror stay as they were.
    const SessionHeader header = read_session_header(input->path);
    // The architecture must match, but models of one architecture can differ in other ways;
    // llama.cpp's own reading and the token check below deal with those.
    if (!header.readable || !header.valid || header.architecture != model_architecture(shared->model.get())) {
        KAVIO_ERROR("llama_cpp: failed to load session {}", input->path);
        return KAVIO_ERROR_INVALID_MODEL_FORMAT;
    }
    // Checked while the tokens are still unread, so the count cannot size a vector beyond the
    // context.
    if (header.token_count > static_cast<uint32_t>(shared->context_size)) {
        KAVIO_ERROR("llama_cpp: session contains too many tokens ({})", header.token_count);
        return KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED;
    }
    std::lock_guard<std::mutex> context_lock(shared->lock);
    // Loading a whole context's state would overwrite the caches of the other handles. The other
    // way round is allowed: a context with one sequence can load a sequence's file.
    if (!header.per_sequence && shared->sequences() > 1) {
        KAVIO_ERROR("llama_cpp: session {} holds the state of a whole context; a context of {} sequences "
                    "loads the state of one sequence only",
                    input->path, shared->sequences());
        return KAVIO_ERROR_INVALID_MODEL_FORMAT;
    }

    std::vector<llama_token> tokens;
    const bool ok = shared->compute.run([&] {
        if (!header.per_sequence) return restore_session(ctx(), input->path, header.token_count, tokens);
        // From here on the old cache is gone, so a failed load ends with an empty cache and not
        // with the earlier one.
        llama_memory_seq_rm(memory(), seq, -1, -1);
        return restore_sequence(ctx(), seq, input->path, header, tokens);
    });
    const size_t loaded = tokens.size();
    const int32_t n_vocab = llama_vocab_n_tokens(vocab);
    bool tokens_valid = ok;
    for (size_t i = 0; tokens_valid && i < loaded; ++i) {
        // Two models of one architecture may have vocabularies of different sizes, so each id is
        // checked against this one. A failed restore skips the loop, as tokens may then be partly
        // filled.
        tokens_valid = tokens[i] >= 0 && tokens[i] < n_vocab;
    }
    if (!tokens_valid) {
        // llama.cpp may have read part of the state: start from an empty cache.
        drop_cache();
        KAVIO_ERROR("llama_cpp: failed to load session {}", input->path);
        return KAVIO_ERROR_INVALID_MODEL_FORMAT;
    }
    // The mirror is replaced only once the state and all ids have passed. No logits have to come
    // from the file, since the next generation evaluates at least one prompt token.
    cached_tokens = std::move(tokens);
    return KAVIO_OK;
}

int LlamaCppLlm::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!shared) return KAVIO_ERROR_NOT_INITIALIZED;
    std::lock_guard<std::mutex> context_lock(shared->lock);
    // Only the cached conversation goes; the model, the logit bias and keep_count stay.
    drop_cache();
    // The performance counters belong to the whole context, so with several sequences a reset
    // would wipe the figures of the other handles as well.
    if (shared->sequences() == 1) llama_perf_context_reset(ctx());
    return KAVIO_OK;
}

int LlamaCppLlm::get_model_info(kavio_LlmModelInfo* info) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!shared) return KAVIO_ERROR_NOT_INITIALIZED;
    if (info == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    // These are facts of the vocabulary, which does not change while the model is loaded, so
    // shared->lock is not needed.
    info->vocab_size = llama_vocab_n_tokens(vocab);
    info->bos_token = llama_vocab_bos(vocab);
    info->add_bos = llama_vocab_get_add_bos(vocab) ? 1 : 0;
    return KAVIO_OK;
}

int LlamaCppLlm::get_runtime_stats(kavio_LlmRuntimeStats* stats) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!shared) return KAVIO_ERROR_NOT_INITIALIZED;
    if (stats == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    // The size of the model's tensors. Handles on one context report the same figure, so adding it
    // up over them would count the model more than once.
    stats->model_bytes = static_cast<int64_t>(llama_model_size(shared->model.get()));
    {
        // The state a save of this handle writes: its own sequence's when the
        // context has several.
        std::lock_guard<std::mutex> context_lock(shared->lock);
        stats->context_bytes = shared->state_bytes(seq);
    }
    stats->spare_metric = -1;
    // Points into the shared context's label: the caller must not free it, and it lasts only as
    // long as that context does.
    stats->device = shared->device_label.c_str();
    KAVIO_LOG(KAVIO_LOG_INFO, "llama_cpp: runtime stats: model={} bytes, context={} bytes, device={}, {}",
              stats->model_bytes, stats->context_bytes, shared->device_label, shared->attention_path);
    return KAVIO_OK;
}

}  // namespace kavio::llama_plugin
