/*
 * Loads a language model together with its media projector and generates text from prompts that
 * mix text, images and audio. Several handles can sit on one SharedContext, each with its own
 * sequence, vocabulary pointer, logits copy and position. A plain or chat request ends in
 * generate_locked, which resolves media markers, tokenizes, evaluates the prompt part by part and
 * then samples token by token. A handle's own mutex is taken before the shared context's lock, and
 * the projector's encoding lock comes innermost. Until create has succeeded, the calls that need a
 * context return KAVIO_ERROR_NOT_INITIALIZED.
 */
#include "generation/vlm.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <mtmd-helper.h>

#include "chat/chat_run.hpp"
#include "checks/model_file_check.hpp"
#include "checks/projector_file_check.hpp"
#include "checks/regular_file.hpp"
#include "checks/text_file.hpp"
#include "checks/thread_counts.hpp"
#include "models/shared_models.hpp"
#include "generation/generation_support.hpp"
#include "generation/logit_bias.hpp"
#include "generation/media_prompt.hpp"
#include "generation/sampler.hpp"
#include "given.hpp"
#include "kavio/logging.hpp"
#include "placement/allocation_watch.hpp"
#include "placement/context_fit.hpp"
#include "placement/placement.hpp"
#include "placement/rpc_servers.hpp"
#include "plugin.hpp"

namespace kavio::llama_plugin {
namespace {

// Encodes a medium's chunk and decodes its embeddings into sequence seq from
// position *n_past on (moved past it), as mtmd_helper_eval_chunk_single does
// but with the shared projector's encodes one at a time: the medium is
// encoded and its output copied under the projector's lock, then decoded
// from the copy. libmtmd's result (0 on success).
int32_t evaluate_medium(const ProjectorLease& projector, llama_context* context, const mtmd_input_chunk* chunk,
                        llama_seq_id seq, int32_t n_batch, llama_pos* n_past) {
    // Floats per embedding as the language model takes them in. The copy below holds tokens times
    // width floats, so a chunk of 256 tokens at width 1024 copies 262144 floats.
    const auto width = static_cast<size_t>(llama_model_n_embd_inp(llama_get_model(context)));
    // Declared outside the locked block because the decode reads it after the projector's lock is
    // released.
    std::vector<float> encoded;
    int32_t result = 0;
    {
        std::lock_guard<std::mutex> lock(projector.encoding());
        result = mtmd_encode_chunk(projector.get(), chunk);
        if (result == 0) {
            const float* output = mtmd_get_output_embd(projector.get());
            encoded.assign(output, output + mtmd_input_chunk_get_n_tokens(chunk) * width);
        }
    }
    // A failed encode leaves encoded empty and *n_past untouched, so it must not reach the decode.
    if (result != 0) return result;
    return mtmd_helper_decode_image_chunk(projector.get(), context, chunk, encoded.data(), *n_past, seq, n_batch,
                                          n_past, nullptr, nullptr);
}

}  // namespace

// Gives the handle's sequence back; other handles on the same context keep it alive through their
// own shared pointers.
LlamaCppVlm::~LlamaCppVlm() { clear_model(); }

// Returns the handle to its unloaded state, and does no harm when nothing is loaded. The sequence
// is given back while seq still names it, and the inner scope ends before shared.reset(): that
// reset may destroy the SharedContext, and its mutex must not be locked or unlocked after that.
void LlamaCppVlm::clear_model() noexcept {
    logit_bias.clear();
    if (shared) {
        std::lock_guard<std::mutex> lock(shared->lock);
        shared->give_back(seq);  // the context goes with its last handle
    }
    shared.reset();
    seq = 0;
    vocab = nullptr;
    logits.clear();
    batch_size = 0;
    position = 0;
}

// Empties this handle's sequence only; the negative bounds mean its whole position range. It needs
// a loaded context and takes shared->lock itself, so a caller that already holds that lock would
// deadlock on the non-recursive mutex.
void LlamaCppVlm::clear_memory() noexcept {
    {
        std::lock_guard<std::mutex> lock(shared->lock);
        llama_memory_seq_rm(shared->memory(), seq, -1, -1);
    }
    position = 0;
}

// Loading -----------------------------------------------------------------------------

int LlamaCppVlm::create(const kavio_VlmCreateInput* input) {
    // Held for the whole load, so no other locked call on this handle sees a half-replaced model.
    std::lock_guard<std::mutex> lock(mutex);
    if (input == nullptr || !given(input->model_path) || !given(input->mmproj_path)) {
        KAVIO_ERROR("llama_cpp VLM: model_path and mmproj_path are required");
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    if (const int32_t status = check_thread_counts(input->n_threads, input->n_threads_batch, "llama_cpp VLM");
        status != KAVIO_OK) {
        return status;
    }
    if (const int32_t status = check_sequence_count(input->n_seq_max, "llama_cpp VLM"); status != KAVIO_OK) {
        return status;
    }
    if (!readable_file(input->model_path) || !readable_file(input->mmproj_path)) {
        KAVIO_ERROR("llama_cpp VLM: model or mmproj file is not readable");
        return KAVIO_ERROR_FILE_NOT_FOUND;
    }
    std::string template_text;
    // An inline template wins over a template path, and the file is read only when no inline text
    // was given. With neither, the text stays empty and is passed on as such to
    // chat_template.assign.
    if (given(input->chat_template)) {
        template_text = input->chat_template;
    } else if (given(input->chat_template_path)) {
        if (!read_text_file(input->chat_template_path, template_text)) return KAVIO_ERROR_FILE_NOT_FOUND;
    }

    Placement placement;
    if (const int32_t status = choose_placement(input->device, input->n_gpu_layers, placement);
        status != KAVIO_OK) {
        return status;
    }
    llama_model_params model_params = llama_model_default_params();
    model_params.n_gpu_layers = input->n_gpu_layers;
    placement.apply(model_params);
    // A named device takes the accelerator path only when it is a GPU.
    bool use_accelerator =
        input->n_gpu_layers != 0 &&
        (!placement.named || ggml_backend_dev_type(placement.devices[0]) == GGML_BACKEND_DEVICE_TYPE_GPU);

    // The file is inspected before any of it is loaded, and its attention facts feed both
    // choose_attention calls, the first one and the one on the CPU retry.
    const ModelFileFacts file = inspect_model_file(input->model_path, ModelUse::generation);
    if (!file.hazard.empty()) {
        KAVIO_ERROR("llama_cpp VLM: refusing {}: {}", input->model_path, file.hazard);
        return KAVIO_ERROR_INVALID_MODEL_FORMAT;
    }
    // The language model's context; the projector's memory is libmtmd's.
    llama_context_params ctx_params = context_params_for(*input, use_accelerator);
    // Comes after context_params_for because the choice depends on the thread count, and before
    // the memory fit so that the fit is handed the attention type the context will be created
    // with.
    AttentionChoice attention =
        choose_attention(attention_setting, placement, input->n_gpu_layers, file.attention, ctx_params.n_threads);
    ctx_params.flash_attn_type = attention.type;
    if (const int32_t status = fit_context_to_memory(input->model_path, model_params, ctx_params, "llama_cpp VLM",
                                                     model_is_loaded(input->model_path, model_params));
        status != KAVIO_OK) {
        return status;
    }
    // model_params keeps a raw pointer to this object, so it has to outlive both acquire_model
    // calls, including the one on the CPU retry.
    ProgressReport load_progress(progress, KAVIO_PROGRESS_MODEL_LOAD, 1000);
    if (load_progress.active()) {
        model_params.progress_callback = &ProgressReport::load_callback;
        model_params.progress_callback_user_data = &load_progress;
    }
    // Reduces a failed load to two outcomes: cancelled when the status says so or the progress
    // hook refused to go on, and KAVIO_ERROR_MODEL_LOAD for every other cause.
    const auto not_loaded = [&](int32_t status) {
        if (status != KAVIO_ERROR_CANCELLED && !load_progress.refused()) return KAVIO_ERROR_MODEL_LOAD;
        KAVIO_ERROR("llama_cpp VLM: loading {} cancelled by the progress hook", input->model_path);
        return KAVIO_ERROR_CANCELLED;
    };
    ModelLease loaded;
    if (const int32_t status = acquire_model(input->model_path, model_params, load_progress, loaded, "llama_cpp VLM");
        status != KAVIO_OK) {
        return not_loaded(status);
    }
    // Generation here only decodes and has no step that would run a text encoder first, so models
    // with one are turned away.
    if (llama_model_has_encoder(loaded.get())) return KAVIO_ERROR_INVALID_MODEL_FORMAT;

    // Must exist before llama_init_from_model runs, since no_context asks it afterwards whether an
    // allocation failed.
    const AllocationWatch allocations;
    // A context that could not be made for lack of memory, told apart from the
    // other failures.
    const auto no_context = [&] {
        if (!allocations.failed()) return KAVIO_ERROR_MODEL_LOAD;
        KAVIO_ERROR("llama_cpp VLM: out of memory while allocating the inference context (n_ctx {})",
                    ctx_params.n_ctx);
        return KAVIO_ERROR_OUT_OF_MEMORY;
    };
    ContextPtr created(llama_init_from_model(loaded.get(), ctx_params));
    if (!created) {
        // The CPU retry is only for an automatic placement with offloaded layers. A device the
        // caller named is not silently swapped for another, and with n_gpu_layers 0 the first
        // attempt offloaded no layers, so there is nothing to fall back from.
        if (placement.named || input->n_gpu_layers == 0) return no_context();
        KAVIO_WARN("llama_cpp VLM: accelerator failed; retrying text model on CPU");
        // This lease is dropped before the CPU one is acquired, so the handle does not hold on to
        // the accelerator's copy of the weights while loading the second.
        loaded.reset();
        placement.use_cpu();
        placement.apply(model_params);
        model_params.n_gpu_layers = 0;
        // Moving the layers to the CPU is not enough: the KV cache and single operations can be
        // offloaded separately, so both switches go off too. The attention type is then chosen
        // again for zero GPU layers.
        ctx_params.offload_kqv = false;
        ctx_params.op_offload = false;
        attention = choose_attention(attention_setting, placement, 0, file.attention, ctx_params.n_threads);
        ctx_params.flash_attn_type = attention.type;
        if (const int32_t status = acquire_model(input->model_path, model_params, load_progress, loaded, "llama_cpp VLM");
            status != KAVIO_OK) {
            return not_loaded(status);
        }
        created.reset(llama_init_from_model(loaded.get(), ctx_params));
        if (!created) return no_context();
        // Makes the projector start on the CPU as well; projector_params.use_gpu is taken from
        // this flag below.
        use_accelerator = false;
    }

    // libmtmd refuses a projector without encoders with a generic failure;
    // say what is wrong with it instead.
    const ProjectorFile projector_file = inspect_projector_file(input->mmproj_path);
    // Only a file that could be parsed is judged here. For an unparsed one the modality flags say
    // nothing, so the decision falls to the loaded projector's own answers further down.
    if (projector_file.parsed && !projector_file.vision && !projector_file.audio) {
        KAVIO_ERROR("llama_cpp VLM: mmproj reports no supported input modality");
        return KAVIO_ERROR_INVALID_MODEL_FORMAT;
    }
    if (!projector_file.hazard.empty()) {
        KAVIO_ERROR("llama_cpp VLM: refusing projector {}: {}", input->mmproj_path, projector_file.hazard);
        return KAVIO_ERROR_MODEL_LOAD;
    }
    // libmtmd aborts the process on these instead of failing the load.
    if (!projector_file.malformed.empty()) {
        KAVIO_ERROR("llama_cpp VLM: refusing projector {}: {}", input->mmproj_path, projector_file.malformed);
        return KAVIO_ERROR_INVALID_MODEL_FORMAT;
    }
    mtmd_context_params projector_params = mtmd_context_params_default();
    projector_params.use_gpu = use_accelerator;
    projector_params.print_timings = false;
    if (input->n_threads > 0) projector_params.n_threads = input->n_threads;
    // The new context is assembled apart from the handle's current one, so every error return up
    // to clear_model() leaves a previously loaded model in use. It is created this early because
    // the projector's start-up needs its compute thread.
    auto made = std::make_shared<SharedContext>();
    ProjectorLease attached;
    // Captures projector_params by reference, so the second call below sees use_gpu already
    // switched off.
    const auto attach = [&] {
        return acquire_projector(input->mmproj_path, projector_params, loaded, [&] {
            // Its warm-up encode computes: on the context's thread.
            return made->compute.run(
                [&] { return mtmd_init_from_file(input->mmproj_path, loaded.get(), projector_params); });
        }, attached);
    };
    // The retry's status is not looked at; whether attached holds a projector afterwards decides
    // for both attempts.
    if (attach() != KAVIO_OK && use_accelerator) {
        KAVIO_WARN("llama_cpp VLM: mmproj accelerator failed; retrying on CPU");
        projector_params.use_gpu = false;
        attach();
    }
    if (!attached) return KAVIO_ERROR_MODEL_LOAD;
    if (!mtmd_support_vision(attached.get()) && !mtmd_support_audio(attached.get())) {
        KAVIO_ERROR("llama_cpp VLM: mmproj reports no supported input modality");
        return KAVIO_ERROR_INVALID_MODEL_FORMAT;
    }

    // Read back from the created context, because llama.cpp may settle on other sizes than the
    // ones requested. The upper bound keeps the later narrowing of the batch size to int32_t
    // exact.
    const uint32_t n_ctx = llama_n_ctx(created.get());
    const uint32_t n_batch = llama_n_batch(created.get());
    constexpr auto kMax = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
    if (n_ctx == 0 || n_ctx > kMax || n_batch == 0 || n_batch > kMax) return KAVIO_ERROR_MODEL_LOAD;

    // Computed after a possible CPU retry, when n_gpu_layers may have become 0, and before
    // placement.label is moved out below.
    made->remote = may_use_rpc(placement, model_params.n_gpu_layers);
    made->model = std::move(loaded);
    made->context = std::move(created);
    made->projector = std::move(attached);
    made->vocab = llama_model_get_vocab(made->model.get());
    made->chat_template.assign(made->model.get(), std::move(template_text));
    made->device_label = std::move(placement.label);
    made->attention_path = attention.description;
    made->open_sequences();

    // The point of no return: everything that can be refused has been, so the old model is
    // released and the handle moves to sequence 0 of the new context. clear_model also drops the
    // logit bias, which was set against the old vocabulary.
    clear_model();
    shared = std::move(made);
    seq = 0;
    vocab = shared->vocab;
    batch_size = static_cast<int32_t>(n_batch);
    KAVIO_LOG(KAVIO_LOG_INFO, "llama_cpp VLM: loaded model={}, mmproj={}, context={}, batch={}, device={}, {}",
              input->model_path, input->mmproj_path, shared->context_size, batch_size, shared->device_label,
              attention.description);
    return KAVIO_OK;
}

// Opens another handle on the same context, with a free sequence of its own. Model, projector and
// batch size are shared or copied, while this handle's logit bias, progress target and position
// are not carried over.
int LlamaCppVlm::create_sequence(VlmBackend** out) {
    std::lock_guard<std::mutex> own(mutex);
    if (!shared) return KAVIO_ERROR_NOT_INITIALIZED;
    return open_sequence_handle(*shared, "llama_cpp VLM", out, [&](llama_seq_id free) {
        auto created = std::make_unique<LlamaCppVlm>(attention_setting);
        created->shared = shared;
        created->seq = free;
        created->vocab = vocab;
        created->batch_size = batch_size;
        return created;
    });
}

int LlamaCppVlm::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!shared) return KAVIO_ERROR_NOT_INITIALIZED;
    clear_memory();
    // Taken only after clear_memory() has returned, because that method locks the same mutex.
    std::lock_guard<std::mutex> context_lock(shared->lock);
    // The performance counters belong to the whole context, so they are cleared only when no other
    // sequence is adding to them.
    if (shared->sequences() == 1) llama_perf_context_reset(ctx());
    return KAVIO_OK;
}

int LlamaCppVlm::get_capabilities(kavio_VlmCapabilities* caps) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!shared) return KAVIO_ERROR_NOT_INITIALIZED;
    if (caps == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    caps->supports_vision = mtmd_support_vision(projector());
    caps->supports_audio = mtmd_support_audio(projector());
    return KAVIO_OK;
}

int LlamaCppVlm::get_runtime_stats(kavio_VlmRuntimeStats* stats) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!shared) return KAVIO_ERROR_NOT_INITIALIZED;
    if (stats == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    stats->model_bytes = static_cast<int64_t>(llama_model_size(shared->model.get()));
    {
        // Its own sequence's state when the context has several.
        std::lock_guard<std::mutex> context_lock(shared->lock);
        stats->context_bytes = shared->state_bytes(seq);
    }
    stats->spare_metric = -1;
    // Borrowed from the shared context: the caller must not free it, and it is valid only as long
    // as that context lives.
    stats->device = shared->device_label.c_str();
    KAVIO_LOG(KAVIO_LOG_INFO, "llama_cpp VLM: runtime stats: model={} bytes, context={} bytes, device={}, {}",
              stats->model_bytes, stats->context_bytes, shared->device_label, shared->attention_path);
    return KAVIO_OK;
}

// Chat template and markers ---------------------------------------------------------------

std::string LlamaCppVlm::marker() const {
    // Templates and generation both ask here, so the marker written into a prompt is the one later
    // searched for.
    const char* own = mtmd_get_marker(projector());
    return given(own) ? own : mtmd_default_marker();
}

int LlamaCppVlm::apply_chat_template(const kavio_VlmApplyChatTemplateInput* input,
                                     kavio_VlmApplyChatTemplateOutput* output) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!shared) return KAVIO_ERROR_NOT_INITIALIZED;
    if (input == nullptr || output == nullptr || input->message_count < 0 ||
        (input->message_count > 0 && input->messages == nullptr)) {
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    // Set before the remaining checks, so a refusal from here on leaves NULL rather than a stale
    // pointer.
    output->prompt = nullptr;
    if (input->grounding) {
        KAVIO_ERROR("llama_cpp VLM: grounding mode is not exposed by libmtmd");
        return KAVIO_ERROR_PARAMETER_NOT_SUPPORTED;
    }
    if (given(input->tools)) {
        KAVIO_ERROR("llama_cpp VLM: tool templates are not exposed by libmtmd");
        return KAVIO_ERROR_PARAMETER_NOT_SUPPORTED;
    }

    // One marker stands for images and audio alike, so a tag is appended to tell them apart. A
    // message with the text "Look: " followed by an image becomes "Look: ", the marker and
    // kImageTag, in that order.
    const std::string base = marker();
    const bool vision = mtmd_support_vision(projector());
    const bool audio = mtmd_support_audio(projector());
    std::vector<std::string> contents;
    contents.reserve(static_cast<size_t>(input->message_count));
    for (int32_t i = 0; i < input->message_count; ++i) {
        const kavio_VlmChatMessage& message = input->messages[i];
        if (message.content_count < 0 || (message.content_count > 0 && message.contents == nullptr)) {
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        std::string content;
        for (int64_t j = 0; j < message.content_count; ++j) {
            const kavio_VlmContentPart& part = message.contents[j];
            if (!given(part.type)) return KAVIO_ERROR_INVALID_ARGUMENT;
            const std::string_view type = part.type;
            if (type == "text") {
                // A text part with a null value adds nothing and is not an error.
                if (part.value != nullptr) content += part.value;
            } else if (type == "image" || type == "image_url") {
                if (!vision) return KAVIO_ERROR_NOT_SUPPORTED;
                content.append(base).append(kImageTag);
            } else if (type == "audio" || type == "input_audio") {
                if (!audio) return KAVIO_ERROR_NOT_SUPPORTED;
                content.append(base).append(kAudioTag);
            } else {
                KAVIO_ERROR("llama_cpp VLM: unsupported content type '{}'", part.type);
                return KAVIO_ERROR_NOT_SUPPORTED;
            }
        }
        contents.push_back(std::move(content));
    }
    // llama_chat_message holds bare pointers, so contents must be complete before this loop: a
    // later push_back could move the strings and leave the pointers dangling.
    std::vector<llama_chat_message> messages;
    messages.reserve(contents.size());
    for (size_t i = 0; i < contents.size(); ++i) {
        const char* role = input->messages[i].role != nullptr ? input->messages[i].role : "user";
        messages.push_back({role, contents[i].c_str()});
    }
    std::string prompt;
    int32_t status = KAVIO_OK;
    {
        std::lock_guard<std::mutex> context_lock(shared->lock);  // the handles on the context share the template
        status = shared->chat_template.render(messages, true, "llama_cpp VLM", prompt);
    }
    if (status != KAVIO_OK) return status;
    // The caller owns this copy; a null result means the allocation failed.
    output->prompt = copy_to_c_heap(prompt);
    return output->prompt != nullptr ? KAVIO_OK : KAVIO_ERROR_OUT_OF_MEMORY;
}

// Generation ------------------------------------------------------------------------------

SamplerPtr LlamaCppVlm::make_sampler(const kavio_SamplerConfig* config, int32_t& status) const {
    // make_sampler_chain reports through has_grammar, but nothing here depends on the answer. A
    // missing chain with a status still at KAVIO_OK is turned into out of memory, so callers can
    // rely on a null chain coming with an error.
    bool has_grammar = false;
    SamplerPtr chain = with_logit_bias(make_sampler_chain(vocab, config, status, has_grammar, false), vocab, logit_bias);
    if (!chain && status == KAVIO_OK) status = KAVIO_ERROR_OUT_OF_MEMORY;
    return chain;
}

// The bias stays for later generations until it is set again or the model is cleared. A running
// generation holds the mutex, so the bias cannot change under it.
int LlamaCppVlm::set_logit_bias(const kavio_LogitBiasInput* input) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!shared) return KAVIO_ERROR_NOT_INITIALIZED;
    return checked_logit_bias(vocab, input, "llama_cpp VLM", logit_bias);
}

// Feeds one token at position at and has its logits copied into this handle's buffer for the next
// sampling step. It translates the raw decode result, where 1 means no room in the cache and 2 an
// aborted decode. Moving position on is left to the caller.
int32_t LlamaCppVlm::decode_token(llama_token token, llama_pos at) {
    Submission submission{seq, &token, 1, at, &cancel_gate, &logits};
    const int32_t result = shared->batcher.decode(submission);
    if (result == 0) return KAVIO_OK;
    if (result == 1) return KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED;
    if (result == 2) return KAVIO_ERROR_CANCELLED;
    return KAVIO_ERROR_MULTIMODAL_GENERATION;
}

// Evaluates one tokenized part and moves evaluated past it, returning the raw decode result with 0
// for success. With a text batch of 512, a chunk of 1200 tokens goes in as 512, 512 and 176.
// Positions advance after each successful piece, so on failure evaluated covers only what went in
// before.
int32_t LlamaCppVlm::evaluate_part(const mtmd_input_chunks* part, bool last, llama_pos& evaluated) {
    // Text goes in steps with the other sequences' tokens, in chunks of
    // n_ubatch when there are others; a medium is encoded and decoded
    // between two steps.
    const size_t count = mtmd_input_chunks_size(part);
    const int32_t text_batch = shared->sequences() > 1 ? static_cast<int32_t>(llama_n_ubatch(ctx())) : batch_size;
    for (size_t i = 0; i < count; ++i) {
        const mtmd_input_chunk* chunk = mtmd_input_chunks_get(part, i);
        // Sampling needs only the logits after the prompt's very last token, so they are requested
        // for the last chunk of the last part and, for text, only for its final piece.
        const bool wants_logits = last && i + 1 == count;
        if (mtmd_input_chunk_get_type(chunk) != MTMD_INPUT_CHUNK_TYPE_TEXT) {
            // A medium bypasses the batcher, so the context lock is held from its evaluation until
            // its logits are copied; another sequence's step in between could replace the
            // context's outputs.
            std::lock_guard<std::mutex> context_lock(shared->lock);
            const int32_t result = shared->compute_for(cancel_gate, [&] {
                return evaluate_medium(shared->projector, ctx(), chunk, seq, batch_size, &evaluated);
            });
            if (result != 0) return result;
            if (wants_logits) shared->copy_logits(-1, logits);  // none: the loop finds no token
            continue;
        }
        size_t n_tokens = 0;
        const llama_token* tokens = mtmd_input_chunk_get_tokens_text(chunk, &n_tokens);
        for (size_t done = 0; done < n_tokens;) {
            const auto count = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(text_batch), n_tokens - done));
            const bool last_piece = done + static_cast<size_t>(count) == n_tokens;
            Submission submission{seq, tokens + done, count, evaluated, &cancel_gate,
                                  wants_logits && last_piece ? &logits : nullptr};
            done += static_cast<size_t>(count);
            const int32_t result = shared->batcher.decode(submission);
            if (result != 0) return result;
            evaluated += submission.count;
        }
    }
    return 0;
}

// Takes no mutex on purpose: generate and chat hold it for their whole run, so a locking cancel
// would wait for the very generation it is meant to stop.
int LlamaCppVlm::cancel() {
    cancel_gate.cancel();
    return KAVIO_OK;
}

// Stored for later: a load or a prompt evaluation reads it when it builds its ProgressReport.
void LlamaCppVlm::set_progress(kavio_ProgressSource source, const void* handle) {
    progress = ProgressTarget{source, handle};
}

int LlamaCppVlm::generate(const kavio_VlmGenerateInput* input, kavio_VlmGenerateOutput* output) {
    std::lock_guard<std::mutex> lock(mutex);
    // Opened once the mutex is held, so two calls on one handle never have the gate open at the
    // same time.
    const CancelGate::Call call(cancel_gate);
    return generate_locked(input, output, nullptr);
}

// Wraps the same generation path as generate: ChatRun renders the messages to a prompt, supplies
// the sampler through its hooks, and turns the generation's status and output into the chat
// result.
int LlamaCppVlm::chat(const kavio_ChatInput* input, kavio_ChatOutput* output) {
    std::lock_guard<std::mutex> lock(mutex);
    const CancelGate::Call call(cancel_gate);
    if (!shared) return KAVIO_ERROR_NOT_INITIALIZED;
    if (input == nullptr || output == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    std::memset(output, 0, sizeof(*output));
    const std::string base = marker();
    const MediaParts media{base + std::string(kImageTag), base + std::string(kAudioTag),
                           mtmd_support_vision(projector()), mtmd_support_audio(projector())};
    ChatRun run(vocab, "llama_cpp VLM");
    int32_t status = KAVIO_OK;
    {
        // The scope must close before generate_locked, whose clear_memory takes this same lock.
        std::lock_guard<std::mutex> context_lock(shared->lock);  // the handles on the context share the template
        status = run.prepare(*input, shared->chat_template, &media);
    }
    if (status != KAVIO_OK) return status;
    const auto generation = run.generation_input<kavio_VlmGenerateInput>();
    return run.finish(generate_locked(&generation, &output->generation, &run.hooks()), *output);
}

// Shared body of generate and chat; the caller must already hold the mutex and have the cancel
// gate's call open. Hooks are null for plain generation. Each run starts from an empty sequence,
// so no earlier conversation state carries over.
template <typename Output>
int LlamaCppVlm::generate_locked(const kavio_VlmGenerateInput* input, Output* output, const GenerationHooks* hooks) {
    if (!shared) return KAVIO_ERROR_NOT_INITIALIZED;
    if (input == nullptr || input->prompt == nullptr || output == nullptr) return KAVIO_ERROR_INVALID_ARGUMENT;
    std::memset(output, 0, sizeof(*output));

    int32_t max_tokens = kDefaultMaxTokens;
    StopStreamState stream;
    const kavio_SamplerConfig* sampler_config = nullptr;
    std::vector<const char*> image_paths;
    std::vector<const char*> audio_paths;
    const kavio_GenerationConfig* config = input->config;
    if (config == nullptr) {
        clear_memory();
    } else {
        if (config->image_count < 0 || config->audio_count < 0 || config->n_past < 0 ||
            (config->image_count > 0 && config->image_paths == nullptr) ||
            (config->audio_count > 0 && config->audio_paths == nullptr)) {
            return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        // Settings this path cannot honour are refused rather than ignored.
        if (config->reserved1 || config->n_keep != 0 || config->reserved0 != 0) {
            return KAVIO_ERROR_PARAMETER_NOT_SUPPORTED;
        }
        if (const int32_t status = read_stop_strings(*config, "llama_cpp VLM", stream); status != KAVIO_OK) {
            return status;
        }
        image_paths.assign(config->image_paths, config->image_paths + config->image_count);
        audio_paths.assign(config->audio_paths, config->audio_paths + config->audio_count);
        for (const char* path : image_paths) {
            if (!given(path)) return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        for (const char* path : audio_paths) {
            if (!given(path)) return KAVIO_ERROR_INVALID_ARGUMENT;
        }
        if (config->n_past != 0) {
            KAVIO_ERROR("llama_cpp VLM: n_past>0 is not supported for media position state");
            return KAVIO_ERROR_PARAMETER_NOT_SUPPORTED;
        }
        // Zero or a negative value keeps the default limit.
        if (config->max_tokens > 0) max_tokens = config->max_tokens;
        sampler_config = config->sampler;
        // Placed after the parameter checks, so a call they refuse leaves the sequence as it was.
        clear_memory();
        if ((!image_paths.empty() && !mtmd_support_vision(projector())) ||
            (!audio_paths.empty() && !mtmd_support_audio(projector()))) {
            return KAVIO_ERROR_NOT_SUPPORTED;
        }
    }

    std::string prompt = input->prompt;
    std::vector<MediaKind> kinds;
    int32_t status = resolve_media_markers(prompt, marker(), static_cast<int32_t>(image_paths.size()),
                                           static_cast<int32_t>(audio_paths.size()), kinds);
    if (status != KAVIO_OK) return status;

    std::vector<Medium> media;
    media.reserve(kinds.size());
    size_t next_image = 0;
    size_t next_audio = 0;
    // Pairs each marker, in prompt order, with the next path of its kind: Image, Audio, Image
    // takes image_paths[0], audio_paths[0], image_paths[1]. The unchecked indexing relies on
    // resolve_media_markers returning no more of a kind than the counts it was given.
    for (MediaKind kind : kinds) {
        media.push_back({kind, kind == MediaKind::Image ? image_paths[next_image++] : audio_paths[next_audio++]});
    }
    MediaPrompt tokenized;
    status = tokenize_media_prompt(projector(), vocab, prompt, marker(), media, tokenized);
    if (status != KAVIO_OK) return status;
    // Every token takes one cache cell, while positions may be fewer (a
    // model with M-RoPE gives an image max(nx, ny) positions for nx * ny
    // tokens): the context holds cells.
    const size_t prompt_tokens = tokenized.tokens;
    if (prompt_tokens == 0 || tokenized.positions < 0) return KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED;
    const int32_t context_size = shared->context_size;
    // A prompt that fills the context exactly is let through; the room test given to loop.run is
    // then false from the start.
    if (prompt_tokens > static_cast<size_t>(context_size)) {
        KAVIO_ERROR("llama_cpp VLM: prompt would exceed context (prompt={}, capacity={})", prompt_tokens,
                    context_size);
        return KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED;
    }

    // Built before the prompt is evaluated, so a bad sampler setting fails without the cost of
    // encoding media. The logit bias applies on both routes.
    SamplerPtr chain =
        hooks != nullptr
            ? with_logit_bias(hooks->make_sampler(sampler_config, nullptr, 0, status), vocab, logit_bias)
            : make_sampler(sampler_config, status);
    if (!chain) return status == KAVIO_OK ? KAVIO_ERROR_OUT_OF_MEMORY : status;

    const int64_t start = now_us();
    SamplingLoop loop(chain.get(), ctx(), vocab, input->on_token, input->user_data, max_tokens,
                      std::move(stream), &cancel_gate);
    loop.logits = &logits;  // the context's own outputs may be another sequence's by then
    const RemoteWatch watch(shared->remote);
    loop.remote = &watch;
    loop.hooks = hooks;
    // A prompt stopped part-way is dropped whole: media positions make a
    // partial multimodal prompt useless to the next call, which starts from
    // an empty cache anyway.
    const auto stopped_in_prompt = [&] {
        loop.first_token_us = now_us();
        clear_memory();
        KAVIO_LOG(KAVIO_LOG_INFO, "llama_cpp VLM: generation cancelled during the prompt");
        loop.finish = "user";
        return fill_generation_output(*output, loop, start, now_us(), static_cast<int64_t>(prompt_tokens));
    };
    // Lives until the function returns, covering the prompt and the token loop alike.
    const StepBatcher::Active generating(shared->batcher, seq);
    ProgressReport prompt_progress(progress, KAVIO_PROGRESS_PROMPT, static_cast<int64_t>(prompt_tokens));
    llama_pos evaluated = 0;
    int64_t parts_tokens = 0;
    for (size_t i = 0; i < tokenized.parts.size(); ++i) {
        const bool last = i + 1 == tokenized.parts.size();
        const int32_t result = evaluate_part(tokenized.parts[i].get(), last, evaluated);
        // Checked before the result, because a cancelled decode also returns non-zero and would
        // otherwise be reported as a failure instead of a stop by the user.
        if (cancel_gate.cancelled()) return stopped_in_prompt();
        if (result != 0 || evaluated < 0) {
            clear_memory();
            return result == 1 ? KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED : KAVIO_ERROR_MULTIMODAL_GENERATION;
        }
        parts_tokens += static_cast<int64_t>(mtmd_helper_get_n_tokens(tokenized.parts[i].get()));
        // Progress moves by whole parts, and a refusal by the hook ends the run the same way as a
        // cancel.
        if (!prompt_progress.update(parts_tokens)) return stopped_in_prompt();
    }
    if (!prompt_progress.update(static_cast<int64_t>(prompt_tokens))) return stopped_in_prompt();
    loop.first_token_us = now_us();  // the prompt's end, until a token comes
    position = evaluated;
    // Cells and positions are counted apart from here on. With 10 text tokens and an M-RoPE image
    // of 4 by 3, cells starts at 22 but position at 14; in a context of 24 cells two more tokens
    // can be decoded, at positions 14 and 15.
    size_t cells = prompt_tokens;

    status = loop.run(
        KAVIO_ERROR_MULTIMODAL_GENERATION, [&] { return cells < static_cast<size_t>(context_size); },
        [&](llama_token token) {
            const int32_t decoded = decode_token(token, position);
            // Both counters move only for a token that really entered the cache, so a failed
            // decode leaves them matching its contents.
            if (decoded == KAVIO_OK) {
                ++position;
                ++cells;
            }
            return decoded;
        });
    if (status != KAVIO_OK) return status;
    return fill_generation_output(*output, loop, start, now_us(), static_cast<int64_t>(prompt_tokens));
}

}  // namespace kavio::llama_plugin
