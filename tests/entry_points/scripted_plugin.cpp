/*
 * Provides backends whose behaviour is dictated by one global script, and registers them as
 * plugins next to an empty package and the raw table plugin. Most operations follow one path: log
 * the call, wait for other threads if a meeting is set, throw the scripted fault, then return the
 * scripted status and fill the output on success. Creation takes a shorter path with its own
 * status. Tests set the script before calling, read copies of the logs and counters afterwards,
 * and reset everything between cases.
 */
#include "scripted_plugin.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

#include "kavio/backend.hpp"
#include "plugin_export.hpp"
#include "raw_table_plugin.hpp"

namespace kavio_test {
namespace {

// Read by backend calls without a lock, so change it only while no such call is running.
Script g_script;
// Guards the two logs below, which several threads may append to at once. The counters are atomic
// and do not need it.
std::mutex g_record_mutex;
std::vector<Call> g_calls;
std::vector<bool> g_answers;
std::atomic<int> g_created{0};
std::atomic<int> g_destroyed{0};
std::atomic<int> g_missed{0};

void record(Call call) {
    std::lock_guard<std::mutex> lock(g_record_mutex);
    g_calls.push_back(std::move(call));
}

void record_answer(bool answer) {
    std::lock_guard<std::mutex> lock(g_record_mutex);
    g_answers.push_back(answer);
}

// Waits for the peers when the script asks for a meeting; false when they
// did not come in time.
bool meet() {
    // Without a meeting point there is nothing to wait for, and the call goes straight on.
    if (g_script.rendezvous == nullptr) return true;
    if (g_script.rendezvous->arrive_and_wait(g_script.patience)) return true;
    // Counted per thread that gave up, so one failed meeting can add more than one.
    ++g_missed;
    return false;
}

// Records the call, meets the peers and throws the scripted fault. Returns
// false when the meeting failed.
bool enter(Call call) {
    // Logged before the wait and the fault, so a call that times out or throws still appears in
    // the log.
    record(std::move(call));
    if (!meet()) return false;
    switch (g_script.fault) {
        case Fault::none:
            return true;
        case Fault::runtime_error:
            throw std::runtime_error("boom");
        case Fault::bad_alloc:
            throw std::bad_alloc();
        case Fault::non_standard:
            // An int is not derived from std::exception, so only a catch-all handler can stop it.
            throw 42;
    }
    return true;
}

int operation(const char* name, const void* input, const void* output) {
    // A missed meeting is reported as cancelled, which keeps it apart from the scripted status.
    if (!enter(Call{name, input, output})) return KAVIO_ERROR_CANCELLED;
    return g_script.status;
}

int create_operation(const char* name, const void* input) {
    // Creation records directly instead of going through enter, so the scripted fault does not
    // strike it and a test can still obtain a handle to provoke the fault on.
    record(Call{name, input, nullptr});
    // Meetings are optional here because a meeting point expects a fixed number of arrivals;
    // opening handles would otherwise use up places meant for the operations.
    if (g_script.meet_in_create && !meet()) return KAVIO_ERROR_CANCELLED;
    return g_script.create_status;
}

// Generation shared by the LLM and VLM backends (same callback fields and
// output layout): streams the scripted pieces, stops at the first false.
template <typename Input, typename Output>
int generate(const char* name, const Input* input, Output* output) {
    Call call{name, input, output};
    // These fields are copied now because the input may be a temporary made by the runtime, whose
    // address is no longer usable when the test looks at the log.
    call.on_token = input->on_token;
    call.user_data = input->user_data;
    call.prompt = input->prompt;
    call.config = input->config;
    if (!enter(std::move(call))) return KAVIO_ERROR_CANCELLED;

    const GenerationScript& g = g_script.generation;
    std::string text;
    const char* reason = g.finish_reason;
    for (const std::string& piece : g.pieces) {
        // Added before the callback is asked, so the refused piece is part of the text. With
        // pieces "a", "b", "c" and a refusal at "b", the text is "ab", the recorded answers are
        // true and false, and the reason is "user".
        text += piece;
        // Without a callback no answers are recorded, and all the pieces are joined.
        if (input->on_token == nullptr) continue;
        const bool go_on = input->on_token(piece.c_str(), input->user_data);
        record_answer(go_on);
        if (!go_on) {
            reason = "user";
            break;
        }
    }
    // Times and counts come straight from the script and are not derived from the pieces, so an
    // early stop does not lower them.
    output->prompt_time_us = g.prompt_time_us;
    output->decode_time_us = g.decode_time_us;
    output->prompt_tokens = g.prompt_tokens;
    output->generated_tokens = g.generated_tokens;
    output->decode_steps = g.decode_steps;
    // Deliberately wrong: the runtime derives these itself.
    output->prompt_tokens_per_second = -1.0;
    output->decode_tokens_per_second = -1.0;
    output->mean_step_us = -1.0;
    // Checked only after streaming, so a scripted failure can follow tokens already delivered. The
    // text and the finish reason are then left unset.
    if (g.status != KAVIO_OK) return g.status;
    // The copy is made with malloc and handed to the caller, since the local string ends with this
    // function.
    output->text = strdup(text.c_str());
    output->finish_reason = reason;
    return KAVIO_OK;
}

template <typename Stats>
void fill_stats(Stats* stats) {
    // Writes only the fields common to all three statistics records. spare_metric is left alone,
    // as the embedding record has none.
    stats->model_bytes = 4096;
    stats->context_bytes = 512;
    stats->resident_bytes = 7;  // overwritten by the runtime
    stats->device = "scripted-device";
}

// Two ids, 1 and 2, in a malloc'd array.
int scripted_tokens(kavio_TokenizeOutput* out) {
    // Room for two 32-bit ids, 8 bytes in all. If that fails, the count is not written.
    out->token_ids = static_cast<int32_t*>(std::malloc(2 * sizeof(int32_t)));
    if (out->token_ids == nullptr) return KAVIO_ERROR_OUT_OF_MEMORY;
    out->token_ids[0] = 1;
    out->token_ids[1] = 2;
    out->token_count = 2;
    return KAVIO_OK;
}

// The counters in the constructor and destructor let tests check that each backend made is also
// destroyed. Operations that hand out a buffer allocate it only after an OK status, so a scripted
// failure leaves no memory to free.
class ScriptedLlm final : public kavio::LlmBackend {
public:
    ScriptedLlm() { ++g_created; }
    ~ScriptedLlm() override { ++g_destroyed; }

    int create(const kavio_LlmCreateInput* in) override { return create_operation("llm.create", in); }
    int reset() override { return operation("llm.reset", nullptr, nullptr); }
    int save_kv_cache(const kavio_KvCacheSaveInput* in, kavio_KvCacheSaveOutput* out) override {
        return operation("llm.save_kv_cache", in, out);
    }
    int load_kv_cache(const kavio_KvCacheLoadInput* in, kavio_KvCacheLoadOutput* out) override {
        return operation("llm.load_kv_cache", in, out);
    }
    int apply_chat_template(const kavio_LlmApplyChatTemplateInput* in,
                            kavio_LlmApplyChatTemplateOutput* out) override {
        const int status = operation("llm.apply_chat_template", in, out);
        if (status == KAVIO_OK) out->prompt = strdup("rendered");
        return status;
    }
    int generate(const kavio_LlmGenerateInput* in, kavio_LlmGenerateOutput* out) override {
        // The qualified name is needed because this member hides the free function template of the
        // same name.
        return kavio_test::generate("llm.generate", in, out);
    }
    int get_model_info(kavio_LlmModelInfo* info) override {
        // Going to the base class skips operation altogether: the call is not logged, does not
        // meet peers and does not throw the scripted fault.
        if (g_script.keep_defaults) return LlmBackend::get_model_info(info);
        const int status = operation("llm.get_model_info", nullptr, info);
        if (status == KAVIO_OK) *info = kavio_LlmModelInfo{32000, 1, 1, 0};
        return status;
    }
    int get_runtime_stats(kavio_LlmRuntimeStats* stats) override {
        if (g_script.keep_defaults) return LlmBackend::get_runtime_stats(stats);
        const int status = operation("llm.get_runtime_stats", nullptr, stats);
        if (status == KAVIO_OK) fill_stats(stats);
        return status;
    }
    int tokenize(const kavio_TokenizeInput* in, kavio_TokenizeOutput* out) override {
        const int status = operation("llm.tokenize", in, out);
        if (status != KAVIO_OK) return status;
        return scripted_tokens(out);
    }
    int detokenize(const kavio_DetokenizeInput* in, kavio_DetokenizeOutput* out) override {
        const int status = operation("llm.detokenize", in, out);
        if (status == KAVIO_OK) out->text = strdup("text");
        return status;
    }
};

// Follows the same pattern as the LLM backend, under names starting with "vlm." so that the log
// tells the two apart.
class ScriptedVlm final : public kavio::VlmBackend {
public:
    ScriptedVlm() { ++g_created; }
    ~ScriptedVlm() override { ++g_destroyed; }

    int create(const kavio_VlmCreateInput* in) override { return create_operation("vlm.create", in); }
    int reset() override { return operation("vlm.reset", nullptr, nullptr); }
    int apply_chat_template(const kavio_VlmApplyChatTemplateInput* in,
                            kavio_VlmApplyChatTemplateOutput* out) override {
        const int status = operation("vlm.apply_chat_template", in, out);
        if (status == KAVIO_OK) out->prompt = strdup("rendered <__media__>");
        return status;
    }
    int generate(const kavio_VlmGenerateInput* in, kavio_VlmGenerateOutput* out) override {
        return kavio_test::generate("vlm.generate", in, out);
    }
    int get_capabilities(kavio_VlmCapabilities* caps) override {
        if (g_script.keep_defaults) return VlmBackend::get_capabilities(caps);
        const int status = operation("vlm.get_capabilities", nullptr, caps);
        if (status == KAVIO_OK) *caps = kavio_VlmCapabilities{true, true};
        return status;
    }
    int get_runtime_stats(kavio_VlmRuntimeStats* stats) override {
        if (g_script.keep_defaults) return VlmBackend::get_runtime_stats(stats);
        const int status = operation("vlm.get_runtime_stats", nullptr, stats);
        if (status == KAVIO_OK) fill_stats(stats);
        return status;
    }
};

class ScriptedEmbedding final : public kavio::EmbeddingBackend {
public:
    // The width of every embedding made here, used for both the buffer size and the reported
    // dimension.
    static constexpr int32_t kDim = 2;

    ScriptedEmbedding() { ++g_created; }
    ~ScriptedEmbedding() override { ++g_destroyed; }

    int create(const kavio_EmbeddingCreateInput* in) override {
        return create_operation("embedding.create", in);
    }
    int encode(const kavio_EmbeddingEncodeInput* in, kavio_EmbeddingEncodeOutput* out) override {
        const int status = operation("embedding.encode", in, out);
        if (status != KAVIO_OK) return status;
        // Widened before multiplying, so the product is computed in size_t. A batch of 3 gives 3 *
        // 2 = 6 floats.
        const std::size_t count = static_cast<std::size_t>(in->batch_size) * kDim;
        // The values are all zero; only the shape of the result carries meaning.
        out->embeddings = static_cast<float*>(std::calloc(count, sizeof(float)));
        out->batch_size = in->batch_size;
        out->embedding_dim = kDim;
        return KAVIO_OK;
    }
    int get_runtime_stats(kavio_EmbeddingRuntimeStats* stats) override {
        if (g_script.keep_defaults) return EmbeddingBackend::get_runtime_stats(stats);
        const int status = operation("embedding.get_runtime_stats", nullptr, stats);
        if (status == KAVIO_OK) fill_stats(stats);
        return status;
    }
    int rerank(const kavio_EmbeddingRerankInput* in, kavio_EmbeddingRerankOutput* out) override {
        // As with the statistics, the default path leaves no entry in the call log.
        if (g_script.keep_defaults) return EmbeddingBackend::rerank(in, out);
        const int status = operation("embedding.rerank", in, out);
        if (status != KAVIO_OK) return status;
        // One zero score per document, so two documents give two scores and a count of 2.
        out->scores = static_cast<float*>(std::calloc(in->document_count, sizeof(float)));
        out->score_count = in->document_count;
        return KAVIO_OK;
    }
    int tokenize(const kavio_TokenizeInput* in, kavio_TokenizeOutput* out) override {
        const int status = operation("embedding.tokenize", in, out);
        if (status != KAVIO_OK) return status;
        return scripted_tokens(out);
    }
    int encode_text(const kavio_EmbeddingEncodeTextInput* in,
                    kavio_EmbeddingEncodeOutput* out) override {
        const int status = operation("embedding.encode_text", in, out);
        if (status != KAVIO_OK) return status;
        // The same sizing as in encode, with one row per text: 2 texts give 4 floats.
        const std::size_t count = static_cast<std::size_t>(in->text_count) * kDim;
        out->embeddings = static_cast<float*>(std::calloc(count, sizeof(float)));
        out->batch_size = in->text_count;
        out->embedding_dim = kDim;
        return KAVIO_OK;
    }
};

class ScriptedPackage final : public kavio::BackendPackage {
public:
    const char* version() override { return "scripted/1"; }
    std::uint32_t modalities() override {
        return KAVIO_MODALITY_LLM | KAVIO_MODALITY_VLM | KAVIO_MODALITY_EMBEDDING;
    }
    // Each factory returns a new object and keeps no pointer to it, so its lifetime is up to the
    // caller.
    kavio::LlmBackend* create_llm() override { return new ScriptedLlm(); }
    kavio::VlmBackend* create_vlm() override { return new ScriptedVlm(); }
    kavio::EmbeddingBackend* create_embedding() override { return new ScriptedEmbedding(); }
};

// Keeps every default: no model kind on offer.
class EmptyPackage final : public kavio::BackendPackage {};

// Registration takes plain function pointers, so each plugin needs an id function and an open
// function of its own.
const char* scripted_id() { return kScriptedPlugin; }
kavio_PluginTable* scripted_open() { return kavio::plugin_export::open_package<ScriptedPackage>(); }
const char* empty_id() { return kEmptyPlugin; }
kavio_PluginTable* empty_open() { return kavio::plugin_export::open_package<EmptyPackage>(); }

}  // namespace

void install_test_plugins() {
    // Registered again after a test unloaded them with kavio_deinit.
    uint32_t modalities = 0;
    // The scripted plugin stands for all three: if it is known, the others are taken to be
    // registered too, and repeated calls do nothing.
    if (kavio_get_plugin_modalities(kScriptedPlugin, &modalities) == KAVIO_OK) return;
    // Stops at the first failure and throws, so tests do not run against a partial set of plugins.
    if (kavio_register_plugin(&scripted_id, &scripted_open) != KAVIO_OK ||
        kavio_register_plugin(&empty_id, &empty_open) != KAVIO_OK ||
        kavio_register_plugin(&raw_table_id, &raw_table_open) != KAVIO_OK) {
        throw std::runtime_error("test plugins could not be registered");
    }
}

// Hands out the live object, so a change takes effect from the next backend call on.
Script& script() { return g_script; }

void reset_script() {
    // Back to the defaults, which drops any fault, status or meeting point set by the previous
    // test.
    g_script = Script{};
    std::lock_guard<std::mutex> lock(g_record_mutex);
    g_calls.clear();
    g_answers.clear();
    // Backends still alive at this point would later count as destroyed without having been
    // counted as created, so destroy the handles first.
    g_created = 0;
    g_destroyed = 0;
    g_missed = 0;
}

std::vector<Call> recorded_calls() {
    std::lock_guard<std::mutex> lock(g_record_mutex);
    // Returns a copy taken under the lock, so a test can keep it while later calls go on adding to
    // the log.
    return g_calls;
}

std::vector<bool> recorded_answers() {
    std::lock_guard<std::mutex> lock(g_record_mutex);
    return g_answers;
}

int backends_created() { return g_created; }
int backends_destroyed() { return g_destroyed; }
int missed_meetings() { return g_missed; }

}  // namespace kavio_test
