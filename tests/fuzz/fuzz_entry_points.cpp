// The C entry points against a linked-in plugin (wrapped by the plugin-side
// table export, as a real plugin is) whose backends follow the input: codes,
// streamed pieces, thrown exceptions. The host side sends records with
// input-chosen counts, sizes, flags and NULL pointers, always keeping the
// pointers it sends valid for the counts it claims (a huge count goes with
// a NULL array).
//
// Checked: every call ends in a known status; a backend only ever sees
// records that obey the documented rules (so the runtime refused the rest);
// refused calls leave their outputs preset; streamed text reaches the host
// whole and complete; stale and foreign handles are refused; and every
// backend created is destroyed once its handle is (leaks are LSan's).
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavio/backend.hpp"
#include "kavio/kavio.h"
#include "plugin_export.hpp"

namespace {

// Aborts instead of throwing because some checks run inside the backends, where the export wrapper
// turns an exception into a status code and a broken rule would pass for an ordinary failure.
void check(bool condition) {
    if (!condition) std::abort();
}

// The one source of choices for a run, shared by the host functions, the token callback and the
// backends the runtime calls in between. It points at a local of LLVMFuzzerTestOneInput, so
// drawing from it outside a run dereferences NULL. Adding or moving a draw changes what all later
// bytes of an existing input mean.
FuzzedDataProvider* g_input = nullptr;
// Raised by each backend constructor and lowered by each destructor. It isn't reset between
// inputs, so it has to be back at zero when a run ends.
int g_alive = 0;

bool given(const char* text) { return text != nullptr && text[0] != '\0'; }

// A count of zero passes whatever the array pointer is, while a positive count needs an array
// without NULL entries. With require_text an empty string fails too: {"a", ""} passes as stop
// sequences but not as image paths.
bool entries_ok(const char* const* entries, int32_t count, bool require_text) {
    if (count < 0 || (count > 0 && entries == nullptr)) return false;
    for (int32_t i = 0; i < count; ++i) {
        if (entries[i] == nullptr || (require_text && entries[i][0] == '\0')) return false;
    }
    return true;
}

// Used from both sides: the backends demand that it holds, and the host functions use it to
// predict a refusal. Changing a rule here therefore changes both expectations at once. No config
// at all is fine. The sampler isn't looked at.
bool config_ok(const kavio_GenerationConfig* c, bool media) {
    if (c == nullptr) return true;
    if (c->max_tokens < 0 || c->n_past < 0 || c->n_keep < 0) return false;
    if (!entries_ok(c->stop_sequences, c->stop_count, false)) return false;
    // Without media both counts must be exactly zero, so an image_count of 1 with a good path is
    // refused for an LLM, and so is -1.
    if (!media) return c->image_count == 0 && c->audio_count == 0;
    return entries_ok(c->image_paths, c->image_count, true) &&
           entries_ok(c->audio_paths, c->audio_count, true);
}

// Compares raw bytes, padding included, so a record reset member by member may fail where one
// cleared as a block passes. The pointer must not be NULL.
template <typename Record>
bool zeroed(const Record* r) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(r);
    for (std::size_t i = 0; i < sizeof(Record); ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// KAVIO_OK is listed three times to let enough calls succeed for handles to exist and later steps
// to have something to work on. With answer() throwing for 2 of its 16 draws, success comes out at
// 14/16 * 3/7, or 3 in 8. Once the input is used up, draws yield their lowest value, which selects
// the first entry, so KAVIO_OK should stay there.
constexpr int32_t kCodes[] = {KAVIO_OK, KAVIO_OK, KAVIO_OK, KAVIO_ERROR_UNKNOWN,
                              KAVIO_ERROR_MODEL_LOAD, KAVIO_ERROR_GENERATION,
                              KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED};

// A backend's answer: a code, or one of the exceptions the export wrapper
// has to turn into a code.
int32_t answer() {
    switch (g_input->ConsumeIntegralInRange(0, 15)) {
        case 14: throw std::runtime_error("scripted failure");
        case 15: throw std::bad_alloc();
        default: return g_input->PickValueInArray(kCodes);
    }
}

// Streams input-chosen pieces to the relay the runtime handed over.
template <typename Input, typename Output>
int32_t stream(const Input* in, Output* out) {
    check(zeroed(out));  // the runtime clears the result first
    std::string text;
    const int pieces = g_input->ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < pieces; ++i) {
        const std::string piece = g_input->ConsumeRandomLengthString(6);
        // A random piece may hold a NUL, and the callback sees just the part before it. Appending
        // c_str() keeps the expected text in step: the bytes 'a', NUL, 'b' count as "a" on both
        // sides. A piece may also be empty or break off inside a UTF-8 sequence, and the relay has
        // to cope with both, since Host::on_token rejects empty text.
        text += piece.c_str();
        if (in->on_token != nullptr && !in->on_token(piece.c_str(), in->user_data)) break;
    }
    // Drawn after the streaming, so a failure or an exception can follow text the host has already
    // received. The result is allocated after this point, which means a throw leaves nothing
    // behind to free.
    const int32_t code = answer();
    if (code == KAVIO_OK) {
        // The copy is handed over through the output record and released by the host with
        // kavio_free. The finish reason is a string literal and must not be freed.
        out->text = strdup(text.c_str());
        out->finish_reason = "eos";
    }
    return code;
}

// Each override first checks that the runtime let through nothing it should have refused, then
// gives a scripted answer. The host functions send the bad values these checks look for, so a
// check tightened here needs the matching refusal in the runtime and in the host's prediction.
class FuzzLlm final : public kavio::LlmBackend {
public:
    FuzzLlm() { ++g_alive; }
    ~FuzzLlm() override { --g_alive; }
    int create(const kavio_LlmCreateInput* in) override {
        check(in != nullptr && given(in->plugin_id));
        check(in->n_ctx >= 0 && in->n_threads >= 0 && in->n_threads_batch >= 0 && in->n_batch >= 0 &&
              in->n_ubatch >= 0 && in->n_seq_max >= 0 && in->n_gpu_layers >= -1);
        return answer();
    }
    int reset() override { return answer(); }
    int save_kv_cache(const kavio_KvCacheSaveInput* in, kavio_KvCacheSaveOutput*) override {
        check(in != nullptr && given(in->path));
        return answer();
    }
    int load_kv_cache(const kavio_KvCacheLoadInput* in, kavio_KvCacheLoadOutput*) override {
        check(in != nullptr && given(in->path));
        return answer();
    }
    int apply_chat_template(const kavio_LlmApplyChatTemplateInput* in,
                            kavio_LlmApplyChatTemplateOutput* out) override {
        check(in != nullptr && out != nullptr && out->prompt == nullptr);
        check(in->message_count >= 0 && (in->message_count == 0 || in->messages != nullptr));
        const int32_t code = answer();
        // Set on success alone. After a failing code the prompt stays NULL, which llm_misc then
        // expects to see in its own record.
        if (code == KAVIO_OK) out->prompt = strdup("rendered");
        return code;
    }
    int generate(const kavio_LlmGenerateInput* in, kavio_LlmGenerateOutput* out) override {
        check(in != nullptr && out != nullptr && in->token_count >= 0);
        // The token count picks the source: zero means the prompt is used and must be there,
        // anything above zero means the tokens are used and the prompt may be NULL.
        check(in->token_count == 0 ? in->prompt != nullptr : in->tokens != nullptr);
        check(config_ok(in->config, false));
        return stream(in, out);
    }
    int get_model_info(kavio_LlmModelInfo* info) override {
        check(info != nullptr && zeroed(info));
        return answer();
    }
    int get_runtime_stats(kavio_LlmRuntimeStats* stats) override {
        check(stats != nullptr);
        return answer();
    }
};

class FuzzVlm final : public kavio::VlmBackend {
public:
    FuzzVlm() { ++g_alive; }
    ~FuzzVlm() override { --g_alive; }
    int create(const kavio_VlmCreateInput* in) override {
        check(in != nullptr && given(in->plugin_id) && in->n_gpu_layers >= -1 && in->n_ctx >= 0);
        return answer();
    }
    int reset() override { return answer(); }
    int apply_chat_template(const kavio_VlmApplyChatTemplateInput* in,
                            kavio_VlmApplyChatTemplateOutput* out) override {
        check(in != nullptr && out != nullptr && in->message_count >= 0);
        check(in->message_count == 0 || in->messages != nullptr);
        for (int32_t i = 0; i < in->message_count; ++i) {
            const kavio_VlmChatMessage& m = in->messages[i];
            // content_count is 64 bits wide, unlike message_count, and vlm_template sends
            // INT64_MAX and INT64_MIN. A narrowed copy could look harmless, so the full value is
            // tested for each message.
            check(m.content_count >= 0 && (m.content_count == 0 || m.contents != nullptr));
        }
        const int32_t code = answer();
        if (code == KAVIO_OK) out->prompt = strdup("<__media__>");
        return code;
    }
    int generate(const kavio_VlmGenerateInput* in, kavio_VlmGenerateOutput* out) override {
        check(in != nullptr && out != nullptr && in->prompt != nullptr);
        check(config_ok(in->config, true));
        return stream(in, out);
    }
};

class FuzzEmbedding final : public kavio::EmbeddingBackend {
public:
    FuzzEmbedding() { ++g_alive; }
    ~FuzzEmbedding() override { --g_alive; }
    int create(const kavio_EmbeddingCreateInput* in) override {
        // The model path is required here, which the LLM and VLM backends don't ask for. The
        // highest pooling value accepted is 3, and embedding_create draws 4 on purpose to land
        // just past it.
        check(in != nullptr && given(in->model_path) && given(in->plugin_id) && in->pooling <= 3);
        return answer();
    }
    int encode(const kavio_EmbeddingEncodeInput* in, kavio_EmbeddingEncodeOutput* out) override {
        check(in != nullptr && in->input_ids != nullptr && in->batch_size >= 1 && in->seq_len >= 1);
        check(zeroed(out));
        const int32_t code = answer();
        if (code == KAVIO_OK) {
            // Two floats match the 1 x 2 shape reported below. The shape is fixed and doesn't
            // follow the batch size of the input, so a huge batch_size causes no large allocation
            // here.
            out->embeddings = static_cast<float*>(std::calloc(2, sizeof(float)));
            out->batch_size = 1;
            out->embedding_dim = 2;
        }
        return code;
    }
    int rerank(const kavio_EmbeddingRerankInput* in, kavio_EmbeddingRerankOutput* out) override {
        check(in != nullptr && given(in->query) && in->documents != nullptr && in->document_count >= 1);
        for (int32_t i = 0; i < in->document_count; ++i) check(given(in->documents[i]));
        check(zeroed(out));
        // Success leaves scores at NULL, so the host can't require a score array after KAVIO_OK.
        return answer();
    }
};

class FuzzPackage final : public kavio::BackendPackage {
public:
    std::uint32_t modalities() override { return 7; }
    kavio::LlmBackend* create_llm() override { return new FuzzLlm(); }
    kavio::VlmBackend* create_vlm() override { return new FuzzVlm(); }
    kavio::EmbeddingBackend* create_embedding() override { return new FuzzEmbedding(); }
};

// The create functions on the host side put the same "fuzz" into plugin_id to reach this plugin.
// If the two drift apart, backends are no longer created and most of the checks go quiet.
const char* plugin_id() { return "fuzz"; }
kavio_PluginTable* open_plugin() { return kavio::plugin_export::open_package<FuzzPackage>(); }

// ---------------------------------------------------------------------------
// The host side: records with input-chosen contents.

// Keeps every string and array of one call alive until the call returns.
struct Arena {
    // Each string has its own heap object because a short std::string keeps its characters inside
    // itself. Held by value, the strings would move when the vector grows, and pointers already
    // given out by text() would dangle.
    std::vector<std::unique_ptr<std::string>> strings;
    std::vector<std::unique_ptr<std::vector<const char*>>> lists;

    const char* text() {
        switch (g_input->ConsumeIntegralInRange(0, 7)) {
            case 0: return nullptr;
            case 1: return "";
            case 2: return "\xC3\x28\xFF";  // not UTF-8
            default:
                strings.push_back(std::make_unique<std::string>(g_input->ConsumeRandomLengthString(12)));
                return strings.back()->c_str();
        }
    }
    // A count, and an array valid for it (NULL when it is huge or chosen so).
    int32_t count() {
        const int32_t special[] = {-1, 0, 1, 2, 3, INT32_MAX, INT32_MIN};
        return g_input->ConsumeBool() ? g_input->PickValueInArray(special)
                                      : g_input->ConsumeIntegralInRange<int32_t>(-2, 5);
    }
    // Gives a real array for counts 1 to 8 and NULL for anything else, so INT32_MAX never comes
    // with a pointer. About one time in six a usable count gets NULL as well, to provoke a
    // refusal. Entries come from text() and may themselves be NULL or empty. The fallback for n ==
    // 1 is a static one-entry array.
    const char* const* list(int32_t n) {
        if (n <= 0 || n > 8 || g_input->ConsumeIntegralInRange(0, 5) == 0) {
            return n == 1 && g_input->ConsumeBool() ? &kOne : nullptr;
        }
        lists.push_back(std::make_unique<std::vector<const char*>>());
        for (int32_t i = 0; i < n; ++i) lists.back()->push_back(text());
        return lists.back()->data();
    }
    static constexpr const char* kOne = "one";
};

int32_t number() {
    const int32_t special[] = {-2, -1, 0, 1, INT32_MAX, INT32_MIN};
    return g_input->ConsumeBool() ? g_input->PickValueInArray(special)
                                  : g_input->ConsumeIntegral<int32_t>();
}

// The caller owns all three objects and must keep them until the call returns, since the result
// points into them. Each list is built from the count drawn just before it, and that order keeps
// array and count matched. One time in four there is no config.
kavio_GenerationConfig* config(Arena& a, kavio_GenerationConfig& c, kavio_SamplerConfig& s) {
    if (g_input->ConsumeIntegralInRange(0, 3) == 0) return nullptr;
    c = kavio_GenerationConfig{};
    c.max_tokens = g_input->ConsumeBool() ? 0 : number();
    c.stop_count = a.count();
    c.stop_sequences = a.list(c.stop_count);
    c.n_past = g_input->ConsumeBool() ? 0 : number();
    c.sampler = g_input->ConsumeBool() ? &s : nullptr;
    c.image_count = g_input->ConsumeBool() ? 0 : a.count();
    c.image_paths = a.list(c.image_count);
    c.audio_count = g_input->ConsumeBool() ? 0 : a.count();
    c.audio_paths = a.list(c.audio_count);
    c.n_keep = g_input->ConsumeBool() ? 0 : number();
    return &c;
}

struct Host {
    std::string received;
    std::vector<std::size_t> sizes;
    bool answer = true;
    static bool on_token(const char* piece, void* user_data) {
        auto* host = static_cast<Host*>(user_data);
        check(piece != nullptr && piece[0] != '\0');
        host->received += piece;
        host->sizes.push_back(std::strlen(piece));
        // Remembers the latest answer so the caller knows whether the stream ran to its end. After
        // a false the received text is not compared with the result.
        host->answer = g_input->ConsumeIntegralInRange(0, 7) != 0;
        return host->answer;
    }
};

bool known(int32_t status) {
    return std::strcmp(kavio_get_error_message(status), "Unknown error code") != 0;
}

// Live and dead handles of each kind; dead ones are used again on purpose.
struct Handles {
    std::vector<kavio_LLM*> llm;
    std::vector<kavio_VLM*> vlm;
    std::vector<kavio_Embedding*> embedding;
    // Untyped, so a dead LLM handle may later be offered as a VLM or embedding one. The values are
    // passed on but not dereferenced here.
    std::vector<void*> dead;
};

template <typename H>
H* pick(std::vector<H*>& live, Handles& all) {
    // Draws 0, 1 and 2 ask for NULL, a dead handle and a foreign one; 3 to 7 take a live one. A
    // special choice with nothing to offer falls through to the live list, and an empty live list
    // gives NULL. The foreign candidates are the first LLM or embedding handle.
    const int choice = g_input->ConsumeIntegralInRange(0, 7);
    if (choice == 0) return nullptr;
    if (choice == 1 && !all.dead.empty()) return static_cast<H*>(all.dead[g_input->ConsumeIntegralInRange<std::size_t>(0, all.dead.size() - 1)]);
    if (choice == 2) {  // a handle of another kind, if any
        if (!all.llm.empty() && !std::is_same<H, kavio_LLM>::value) return reinterpret_cast<H*>(all.llm[0]);
        if (!all.embedding.empty() && !std::is_same<H, kavio_Embedding>::value) return reinterpret_cast<H*>(all.embedding[0]);
    }
    if (live.empty()) return nullptr;
    return live[g_input->ConsumeIntegralInRange<std::size_t>(0, live.size() - 1)];
}

template <typename H>
bool is_live(const std::vector<H*>& live, H* h) {
    for (H* x : live) if (x == h) return true;
    return false;
}

// The status of an operation on handle h: NOT_INITIALIZED for NULL and
// INVALID_ARGUMENT for a handle that is not live, else anything known.
template <typename H>
void expect_handle_status(int32_t status, const std::vector<H*>& live, H* h, bool refused_before) {
    check(known(status));
    if (refused_before) {
        check(status == KAVIO_ERROR_INVALID_ARGUMENT);
    } else if (h == nullptr) {
        check(status == KAVIO_ERROR_NOT_INITIALIZED);
    } else if (!is_live(live, h)) {
        check(status == KAVIO_ERROR_INVALID_ARGUMENT);
    }
}

void llm_create(Handles& hs) {
    Arena a;
    kavio_LlmCreateInput in{};
    in.model_path = a.text();
    in.plugin_id = g_input->ConsumeIntegralInRange(0, 5) == 0 ? a.text() : "fuzz";
    in.n_ctx = number();
    in.n_threads = g_input->ConsumeBool() ? 0 : number();
    in.n_batch = g_input->ConsumeBool() ? 0 : number();
    in.n_gpu_layers = g_input->ConsumeBool() ? 0 : number();
    in.chat_template = a.text();
    in.device = a.text();
    // A non-NULL marker, so a failed create passes the check below only if the runtime has cleared
    // the handle.
    kavio_LLM* handle = reinterpret_cast<kavio_LLM*>(std::uintptr_t{0x10});
    const bool give_out = g_input->ConsumeIntegralInRange(0, 9) != 0;
    const int32_t status = kavio_llm_create(g_input->ConsumeIntegralInRange(0, 9) != 0 ? &in : nullptr,
                                            give_out ? &handle : nullptr);
    check(known(status));
    if (!give_out) return;
    check((status == KAVIO_OK) == (handle != nullptr));
    if (status == KAVIO_OK) hs.llm.push_back(handle);
}

void llm_generate(Handles& hs) {
    Arena a;
    kavio_GenerationConfig c{};
    kavio_SamplerConfig s{};
    const int32_t tokens[4] = {1, 2, 3, 4};
    kavio_LlmGenerateInput in{};
    in.prompt = a.text();
    in.token_count = g_input->ConsumeBool() ? 0 : a.count();
    // The array has four entries, so it goes out for counts 1 to 4 at most. A count of 5 comes
    // with NULL and makes the call invalid.
    in.tokens = in.token_count > 0 && in.token_count <= 4 && g_input->ConsumeBool() ? tokens : nullptr;
    in.config = config(a, c, s);
    Host host;
    if (g_input->ConsumeBool()) {
        in.on_token = &Host::on_token;
        in.user_data = &host;
    }
    kavio_LlmGenerateOutput out;
    // Fills the record with non-zero bytes so that finding it cleared later proves the runtime did
    // it.
    std::memset(&out, 0xA5, sizeof(out));
    const bool give_in = g_input->ConsumeIntegralInRange(0, 9) != 0;
    const bool give_out = g_input->ConsumeIntegralInRange(0, 9) != 0;
    kavio_LLM* h = pick(hs.llm, hs);
    const int32_t status = kavio_llm_generate(h, give_in ? &in : nullptr, give_out ? &out : nullptr);
    check(known(status));
    if (!give_out) {
        check(status == KAVIO_ERROR_INVALID_ARGUMENT);
        return;
    }
    const bool valid = give_in && in.token_count >= 0 &&
                       (in.token_count == 0 ? in.prompt != nullptr : in.tokens != nullptr) &&
                       config_ok(in.config, false);
    expect_handle_status(status, hs.llm, h, !valid);
    if (status != KAVIO_OK) {
        check(out.text == nullptr);
        // When the call was turned away before reaching a backend, the whole record must be zero.
        // After a failure in the backend itself, just the text is required to be NULL.
        if (!valid || h == nullptr || !is_live(hs.llm, h)) check(zeroed(&out));
        return;
    }
    // Whole text streamed when the host never said stop.
    check(out.text != nullptr);
    if (in.on_token != nullptr && host.answer) check(host.received == out.text);
    kavio_free(out.text);
}

void vlm_create(Handles& hs) {
    Arena a;
    kavio_VlmCreateInput in{};
    in.model_path = a.text();
    in.mmproj_path = a.text();
    in.plugin_id = g_input->ConsumeIntegralInRange(0, 5) == 0 ? a.text() : "fuzz";
    in.n_ctx = g_input->ConsumeBool() ? 0 : number();
    in.n_gpu_layers = g_input->ConsumeBool() ? 0 : number();
    kavio_VLM* handle = nullptr;
    const int32_t status = kavio_vlm_create(&in, &handle);
    check(known(status));
    check((status == KAVIO_OK) == (handle != nullptr));
    if (status == KAVIO_OK) hs.vlm.push_back(handle);
}

void vlm_generate(Handles& hs) {
    Arena a;
    kavio_GenerationConfig c{};
    kavio_SamplerConfig s{};
    kavio_VlmGenerateInput in{};
    in.prompt = a.text();
    in.config = config(a, c, s);
    Host host;
    if (g_input->ConsumeBool()) {
        in.on_token = &Host::on_token;
        in.user_data = &host;
    }
    kavio_VlmGenerateOutput out;
    std::memset(&out, 0xA5, sizeof(out));
    kavio_VLM* h = pick(hs.vlm, hs);
    const int32_t status = kavio_vlm_generate(h, &in, &out);
    const bool valid = in.prompt != nullptr && config_ok(in.config, true);
    expect_handle_status(status, hs.vlm, h, !valid);
    if (status != KAVIO_OK) {
        check(out.text == nullptr);
        return;
    }
    if (in.on_token != nullptr && host.answer) check(host.received == out.text);
    kavio_free(out.text);
}

void vlm_template(Handles& hs) {
    Arena a;
    std::vector<kavio_VlmContentPart> parts(3);
    for (auto& p : parts) p = kavio_VlmContentPart{a.text(), a.text()};
    std::vector<kavio_VlmChatMessage> messages(3);
    for (auto& m : messages) {
        const int64_t counts[] = {-1, 0, 1, 3, INT64_MAX, INT64_MIN};
        m.role = a.text();
        m.content_count = g_input->PickValueInArray(counts);
        // All messages share the same three parts, which is enough for the largest count that
        // keeps its pointer.
        m.contents = g_input->ConsumeBool() ? parts.data() : nullptr;
        if (m.content_count > 3 && m.contents != nullptr) m.contents = nullptr;  // keep pointers valid
    }
    kavio_VlmApplyChatTemplateInput in{};
    in.message_count = a.count();
    in.messages = in.message_count > 0 && in.message_count <= 3 && g_input->ConsumeBool()
                      ? messages.data() : nullptr;
    // A marker that must not survive: a failing call has to replace it with NULL, or the check
    // after the call stops the run before kavio_free would be given 0x10.
    kavio_VlmApplyChatTemplateOutput out{reinterpret_cast<char*>(std::uintptr_t{0x10})};
    kavio_VLM* h = pick(hs.vlm, hs);
    const int32_t status = kavio_vlm_apply_chat_template(h, &in, &out);
    bool valid = in.message_count >= 0 && (in.message_count == 0 || in.messages != nullptr);
    // Judges just the messages the count covers. With counts {1, -1, 0} and message_count 1, the
    // bad second message is out of range and doesn't make the call invalid.
    for (int32_t i = 0; valid && i < in.message_count; ++i) {
        const kavio_VlmChatMessage& m = in.messages[i];
        valid = m.content_count >= 0 && (m.content_count == 0 || m.contents != nullptr);
    }
    expect_handle_status(status, hs.vlm, h, !valid);
    if (status != KAVIO_OK) check(out.prompt == nullptr);
    kavio_free(out.prompt);
}

void llm_misc(Handles& hs) {
    Arena a;
    kavio_LLM* h = pick(hs.llm, hs);
    switch (g_input->ConsumeIntegralInRange(0, 4)) {
        case 0: {
            kavio_ChatMessage messages[2] = {{a.text(), a.text()}, {a.text(), a.text()}};
            kavio_LlmApplyChatTemplateInput in{};
            in.message_count = a.count();
            in.messages = in.message_count > 0 && in.message_count <= 2 && g_input->ConsumeBool()
                              ? messages : nullptr;
            in.tools = a.text();
            kavio_LlmApplyChatTemplateOutput out{};
            const int32_t status = kavio_llm_apply_chat_template(h, &in, &out);
            expect_handle_status(status, hs.llm, h,
                                 in.message_count < 0 || (in.message_count > 0 && in.messages == nullptr));
            if (status != KAVIO_OK) check(out.prompt == nullptr);
            kavio_free(out.prompt);
            break;
        }
        case 1: {
            kavio_KvCacheSaveInput in{a.text()};
            kavio_KvCacheSaveOutput out{77};
            const int32_t status = kavio_llm_save_kv_cache(h, &in, &out);
            expect_handle_status(status, hs.llm, h, !given(in.path));
            // Holds for every outcome, refused calls included, so the 77 must be overwritten even
            // when the handle or path is bad.
            check(out.reserved == 0);
            break;
        }
        case 2: {
            kavio_KvCacheLoadInput in{a.text()};
            // Passes no output record, and this alone isn't treated as a reason for refusal.
            const int32_t status = kavio_llm_load_kv_cache(h, &in, nullptr);
            expect_handle_status(status, hs.llm, h, !given(in.path));
            break;
        }
        case 3: {
            kavio_LlmModelInfo info{};
            expect_handle_status(kavio_llm_get_model_info(h, &info), hs.llm, h, false);
            kavio_LlmRuntimeStats stats{};
            expect_handle_status(kavio_llm_get_runtime_stats(h, &stats), hs.llm, h, false);
            break;
        }
        default:
            expect_handle_status(kavio_llm_reset(h), hs.llm, h, false);
            break;
    }
}

void embedding_create(Handles& hs) {
    Arena a;
    kavio_EmbeddingCreateInput in{};
    in.model_path = a.text();
    in.plugin_id = g_input->ConsumeIntegralInRange(0, 5) == 0 ? a.text() : "fuzz";
    in.pooling = g_input->ConsumeBool() ? g_input->ConsumeIntegralInRange<uint32_t>(0, 4)
                                        : g_input->ConsumeIntegral<uint32_t>();
    in.device = a.text();
    kavio_Embedding* handle = nullptr;
    const int32_t status = kavio_embedding_create(&in, &handle);
    check(known(status));
    check((status == KAVIO_OK) == (handle != nullptr));
    if (status == KAVIO_OK) hs.embedding.push_back(handle);
}

void embedding_use(Handles& hs) {
    Arena a;
    kavio_Embedding* h = pick(hs.embedding, hs);
    if (g_input->ConsumeBool()) {
        const int64_t ids[4] = {1, 2, 3, 4};
        kavio_EmbeddingEncodeInput in{};
        in.input_ids = g_input->ConsumeIntegralInRange(0, 5) == 0 ? nullptr : ids;
        in.attention_mask = g_input->ConsumeBool() ? ids : nullptr;
        in.batch_size = g_input->ConsumeBool() ? 1 : number();
        in.seq_len = g_input->ConsumeBool() ? 4 : number();
        kavio_EmbeddingEncodeOutput out;
        std::memset(&out, 0xA5, sizeof(out));
        const int32_t status = kavio_embedding_encode(h, &in, &out);
        // A missing attention mask is no reason for refusal, but zero is: both sizes must be at
        // least 1.
        expect_handle_status(status, hs.embedding, h,
                             in.input_ids == nullptr || in.batch_size <= 0 || in.seq_len <= 0);
        if (status != KAVIO_OK) check(out.embeddings == nullptr);
        kavio_free(out.embeddings);
    } else {
        kavio_EmbeddingRerankInput in{};
        in.query = a.text();
        in.document_count = a.count();
        in.documents = a.list(in.document_count);
        kavio_EmbeddingRerankOutput out{};
        const int32_t status = kavio_embedding_rerank(h, &in, &out);
        bool valid = given(in.query) && in.documents != nullptr && in.document_count >= 1;
        for (int32_t i = 0; valid && i < in.document_count; ++i) valid = given(in.documents[i]);
        expect_handle_status(status, hs.embedding, h, !valid);
        if (status != KAVIO_OK) check(out.scores == nullptr);
        kavio_free(out.scores);
    }
}

template <typename H>
void destroy_one(std::vector<H*>& live, Handles& hs, int32_t (*destroy)(H*)) {
    H* h = pick(live, hs);
    // Taken before the destroy call, because the outcome to expect depends on the state at that
    // moment. A foreign or dead handle must be refused and leaves the lists as they were.
    const bool was_live = is_live(live, h);
    const int32_t status = destroy(h);
    if (h == nullptr) {
        check(status == KAVIO_ERROR_NOT_INITIALIZED);
    } else if (was_live) {
        check(status == KAVIO_OK);
        for (auto it = live.begin(); it != live.end(); ++it) {
            if (*it == h) {
                live.erase(it);
                break;
            }
        }
        // Kept so that pick() can offer it again, which covers both use after destroy and a second
        // destroy.
        hs.dead.push_back(h);
    } else {
        check(status == KAVIO_ERROR_INVALID_ARGUMENT);
    }
}

void quiet(kavio_LogLevel, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavio_set_log(&quiet);  // lines are formatted, not printed
    // Runs once per process, ahead of the inputs, so the registration is shared by all runs.
    check(kavio_register_plugin(&plugin_id, &open_plugin) == KAVIO_OK);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    g_input = &input;
    Handles hs;
    // Stops when the bytes run out or after 64 steps, which bounds the time one input can take. A
    // step may use up the last bytes midway and still finishes on the lowest values.
    for (int step = 0; step < 64 && input.remaining_bytes() > 0; ++step) {
        switch (input.ConsumeIntegralInRange(0, 11)) {
            case 0: llm_create(hs); break;
            case 1: case 2: llm_generate(hs); break;
            case 3: llm_misc(hs); break;
            case 4: vlm_create(hs); break;
            case 5: vlm_generate(hs); break;
            case 6: vlm_template(hs); break;
            case 7: embedding_create(hs); break;
            case 8: embedding_use(hs); break;
            case 9: destroy_one(hs.llm, hs, &kavio_llm_destroy); break;
            case 10: destroy_one(hs.vlm, hs, &kavio_vlm_destroy); break;
            default: destroy_one(hs.embedding, hs, &kavio_embedding_destroy); break;
        }
        check(kavio_last_error_message() != nullptr);
    }
    // Handles still live must all be destroyed successfully. This also shows that earlier refused
    // calls, such as destroying an LLM handle as another kind, did them no harm.
    for (kavio_LLM* h : hs.llm) check(kavio_llm_destroy(h) == KAVIO_OK);
    for (kavio_VLM* h : hs.vlm) check(kavio_vlm_destroy(h) == KAVIO_OK);
    for (kavio_Embedding* h : hs.embedding) check(kavio_embedding_destroy(h) == KAVIO_OK);
    // Covers backends whose create() failed or threw as well. They were counted in their
    // constructor but never got a handle, so the runtime has to delete them itself.
    check(g_alive == 0);
    g_input = nullptr;
    return 0;
}
