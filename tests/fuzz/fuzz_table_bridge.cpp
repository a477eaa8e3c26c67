// The runtime's bridges over plugin C tables, reached through the public
// path: a plugin registered with kavio_register_plugin whose package and
// backend tables have input-chosen struct_size values and empty slots, and
// whose slots answer with input-chosen codes.
//
// Every table is allocated only as far as the plugin claims to have filled
// it (but always through its destroy slot, as the contract guarantees), so
// AddressSanitizer catches any read past what struct_size allows.
//
// Checked: a slot is called exactly when it is present and inside
// struct_size, otherwise the entry point gives the documented fallback; a
// slot's code reaches the caller unchanged; tables below the minimum size
// are refused; every table with a destroy slot is destroyed exactly once,
// by the time its handle is destroyed or the plugin is replaced.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kavio/kavio.h"
#include "kavio/plugin.h"

namespace {

// Aborts instead of using assert, so a broken rule ends the process and is reported as a crash
// even when NDEBUG is defined.
void check(bool condition) {
    if (!condition) std::abort();
}

// The table slots are plain function pointers without captures, so they draw their answers from
// the input through this global. It points to a local of LLVMFuzzerTestOneInput and is valid only
// while that function runs.
FuzzedDataProvider* g_input = nullptr;

// Live table blocks; the value tells whether the runtime must destroy it.
std::map<void*, bool> g_blocks;
// Names of the plugin functions run since the last clear, oldest first. Each operation is preceded
// by a clear, so that called() judges that operation alone.
std::vector<std::string> g_calls;

// KAVIO_OK stands twice, which gives it two of the six picks, so more runs get past create. It is
// also first, and FuzzedDataProvider falls back to the first entry once the input is used up.
constexpr int32_t kCodes[] = {KAVIO_OK, KAVIO_OK, KAVIO_ERROR_UNKNOWN, KAVIO_ERROR_INVALID_ARGUMENT,
                              KAVIO_ERROR_OUT_OF_MEMORY, KAVIO_ERROR_GENERATION};

// The name is recorded before the code is drawn, so a slot counts as called whatever it answers.
int32_t slot_code(const char* name) {
    g_calls.emplace_back(name);
    return g_input->PickValueInArray(kCodes);
}

// Looks at the last entry only. Other plugin functions may run earlier in the same operation, such
// as "open", without hiding the slot under test.
bool called(const char* name) {
    return !g_calls.empty() && g_calls.back() == name;
}

// Half the picks are edge values around the two limits, the rest any size up to a little past the
// full table. With a minimum of 88 the first edges are 0, 8, 80, 87, 88 and 92. The subtractions
// are unsigned, so minimum must be at least 8; the callers pass 48, 64 or 88.
uint64_t pick_size(uint64_t minimum, uint64_t full) {
    const uint64_t sizes[] = {0, 8, minimum - 8, minimum - 1, minimum, minimum + 4,
                              full - 4, full - 1, full, full + 8, UINT64_MAX};
    return g_input->ConsumeBool() ? g_input->PickValueInArray(sizes)
                                  : g_input->ConsumeIntegralInRange<uint64_t>(0, full + 16);
}

// Whether the runtime may call a slot ending at slot_end.
template <typename Table>
bool reachable(const Table& t, const void* slot, std::size_t slot_end) {
    // The whole slot must fit, not just its first byte: for a slot ending at byte 88, a
    // struct_size of 87 rules it out and 88 lets it in.
    return slot != nullptr && t.struct_size >= slot_end;
}

// Offset of the first byte after the field. The null pointer is never followed, because sizeof
// does not evaluate its operand.
#define SLOT_END(Table, field) (offsetof(Table, field) + sizeof(((Table*)nullptr)->field))

// The context a table carries is the address of its own block, set in publish, so one pointer
// serves as the key in g_blocks and as the memory to free. The entry goes before the memory does,
// which lets a second call for the same block stop at the check instead of freeing twice.
template <typename Table>
void destroy_block(void* context) {
    auto it = g_blocks.find(context);
    check(it != g_blocks.end());  // never twice, never a foreign pointer
    g_blocks.erase(it);
    std::free(context);
}

// Copies the filled-in part of a table into a block of exactly that size.
template <typename Table>
Table* publish(Table t) {
    // A struct_size of 0 still yields a block that reaches through destroy, so a table that is
    // refused for its size can be released through that slot.
    const std::size_t destroy_end = SLOT_END(Table, destroy);
    std::size_t bytes = t.struct_size < destroy_end ? destroy_end : t.struct_size;
    // Claimed sizes go up to UINT64_MAX, but t has only sizeof(Table) bytes to copy from.
    if (bytes > sizeof(Table)) bytes = sizeof(Table);
    void* block = std::malloc(bytes);
    // Must come before the memcpy, or the block would carry a null context and destroy_block could
    // not find it. Only this by-value copy changes; the one in g_view keeps its null context.
    t.context = block;
    std::memcpy(block, &t, bytes);
    // False marks a table without a destroy slot. The runtime cannot release such a block, so the
    // end of LLVMFuzzerTestOneInput does.
    g_blocks[block] = t.destroy != nullptr;
    return static_cast<Table*>(block);
}

// The current view of the tables a run hands out, for the oracle.
struct Tables {
    // These are full copies, including fields past struct_size that the published block may not
    // hold. The checks must therefore go through REACH or compare struct_size before they rely on
    // a field.
    kavio_PluginTable package{};
    // True only when the last open_package call handed out a table of at least 64 bytes.
    bool package_open = false;
    kavio_LlmTable llm{};
    kavio_VlmTable vlm{};
    kavio_EmbeddingTable embedding{};
} g_view;

// Returning null leaves view untouched, and since the run functions zero it before create, its
// struct_size is then 0 and no slot counts as reachable. The view is stored before publish, so it
// always describes the table just handed out.
template <typename Table>
Table* maybe_table(Table& view, uint64_t minimum, uint64_t full, Table t) {
    if (g_input->ConsumeBool()) return nullptr;  // kind cannot be made
    t.struct_size = pick_size(minimum, full);
    if (g_input->ConsumeBool()) t.destroy = nullptr;
    view = t;
    return publish(t);
}

// Removes input-chosen slots from a table (destroy is chosen separately).
template <typename Table, typename... Slots>
void drop_slots(Table& t, Slots Table::*... slots) {
    // One mask covers all the slots: bit 0 belongs to the first one listed, bit 1 to the next, so
    // a mask of 5 clears the first and the third. The comma fold runs left to right, which keeps
    // this order fixed. An int holds the position, and the 32-bit mask limits a call to 32 slots.
    const uint32_t mask = g_input->ConsumeIntegral<uint32_t>();
    int bit = 0;
    ((((mask >> bit++) & 1u) != 0 ? (t.*slots = nullptr, 0) : 0), ...);
}

// Reached through the package's create_llm slot. It fills every slot first, then lets the input
// remove some and choose the size, so a new slot needs both an assignment here and an entry in the
// drop_slots list.
kavio_LlmTable* create_llm(void*) {
    kavio_LlmTable t{};
    t.create = [](void*, const kavio_LlmCreateInput*) { return slot_code("llm.create"); };
    t.reset = [](void*) { return slot_code("llm.reset"); };
    t.save_kv_cache = [](void*, const kavio_KvCacheSaveInput*, kavio_KvCacheSaveOutput*) {
        return slot_code("llm.save");
    };
    t.load_kv_cache = [](void*, const kavio_KvCacheLoadInput*, kavio_KvCacheLoadOutput*) {
        return slot_code("llm.load");
    };
    t.apply_chat_template = [](void*, const kavio_LlmApplyChatTemplateInput*,
                               kavio_LlmApplyChatTemplateOutput* out) {
        const int32_t code = slot_code("llm.template");
        // Heap memory and not the literal itself, because run_llm hands the prompt to kavio_free.
        if (code == KAVIO_OK) out->prompt = strdup("prompt");
        return code;
    };
    t.generate = [](void*, const kavio_LlmGenerateInput* in, kavio_LlmGenerateOutput* out) {
        const int32_t code = slot_code("llm.generate");
        // Up to 8 bytes, possibly none. A NUL among them cuts the callback's piece and the output
        // text at the same place, since both are taken from c_str().
        const std::string piece = g_input->ConsumeRandomLengthString(8);
        // The piece is streamed even when the code drawn above is an error, so the host may see
        // text from a generation that then fails. The callback's answer is ignored.
        if (in->on_token != nullptr) in->on_token(piece.c_str(), in->user_data);
        if (code == KAVIO_OK) {
            out->text = strdup(piece.c_str());
            // A literal, unlike text; run_llm frees only text.
            out->finish_reason = "eos";
        }
        return code;
    };
    t.get_model_info = [](void*, kavio_LlmModelInfo*) { return slot_code("llm.info"); };
    t.get_runtime_stats = [](void*, kavio_LlmRuntimeStats*) { return slot_code("llm.stats"); };
    // Leaves the output as it came, so KAVIO_OK here arrives with no token ids filled in.
    t.tokenize = [](void*, const kavio_TokenizeInput*, kavio_TokenizeOutput*) {
        return slot_code("llm.tokenize");
    };
    t.detokenize = [](void*, const kavio_DetokenizeInput*, kavio_DetokenizeOutput* out) {
        const int32_t code = slot_code("llm.detokenize");
        if (code == KAVIO_OK) out->text = strdup("text");
        return code;
    };
    t.destroy = &destroy_block<kavio_LlmTable>;
    // The order of this list decides which mask bit removes which slot: bit 0 is create, bit 5
    // generate, bit 9 detokenize. Reordering it changes what saved inputs do.
    drop_slots(t, &kavio_LlmTable::create, &kavio_LlmTable::reset, &kavio_LlmTable::save_kv_cache,
               &kavio_LlmTable::load_kv_cache, &kavio_LlmTable::apply_chat_template,
               &kavio_LlmTable::generate, &kavio_LlmTable::get_model_info,
               &kavio_LlmTable::get_runtime_stats, &kavio_LlmTable::tokenize,
               &kavio_LlmTable::detokenize);
    // 88 is the smallest struct_size under which run_llm accepts a successful create; the two
    // numbers must stay equal.
    return maybe_table(g_view.llm, 88, sizeof(kavio_LlmTable), t);
}

// Built the same way as create_llm, with six removable slots and a minimum of 64, which run_vlm
// repeats.
kavio_VlmTable* create_vlm(void*) {
    kavio_VlmTable t{};
    t.create = [](void*, const kavio_VlmCreateInput*) { return slot_code("vlm.create"); };
    t.reset = [](void*) { return slot_code("vlm.reset"); };
    t.apply_chat_template = [](void*, const kavio_VlmApplyChatTemplateInput*,
                               kavio_VlmApplyChatTemplateOutput* out) {
        const int32_t code = slot_code("vlm.template");
        if (code == KAVIO_OK) out->prompt = strdup("prompt");
        return code;
    };
    t.generate = [](void*, const kavio_VlmGenerateInput*, kavio_VlmGenerateOutput* out) {
        const int32_t code = slot_code("vlm.generate");
        if (code == KAVIO_OK) out->text = strdup("text");
        return code;
    };
    t.get_capabilities = [](void*, kavio_VlmCapabilities* caps) {
        const int32_t code = slot_code("vlm.caps");
        // Sets only the vision flag; supports_audio stays whatever the runtime passed in.
        if (code == KAVIO_OK) caps->supports_vision = true;
        return code;
    };
    t.get_runtime_stats = [](void*, kavio_VlmRuntimeStats*) { return slot_code("vlm.stats"); };
    t.destroy = &destroy_block<kavio_VlmTable>;
    drop_slots(t, &kavio_VlmTable::create, &kavio_VlmTable::reset,
               &kavio_VlmTable::apply_chat_template, &kavio_VlmTable::generate,
               &kavio_VlmTable::get_capabilities, &kavio_VlmTable::get_runtime_stats);
    return maybe_table(g_view.vlm, 64, sizeof(kavio_VlmTable), t);
}

kavio_EmbeddingTable* create_embedding(void*) {
    kavio_EmbeddingTable t{};
    t.create = [](void*, const kavio_EmbeddingCreateInput*) { return slot_code("emb.create"); };
    t.encode = [](void*, const kavio_EmbeddingEncodeInput*, kavio_EmbeddingEncodeOutput* out) {
        const int32_t code = slot_code("emb.encode");
        if (code == KAVIO_OK) {
            // Two floats match the 1 by 2 shape reported below, so a reader that trusts batch_size
            // times embedding_dim stays inside the block.
            out->embeddings = static_cast<float*>(std::calloc(2, sizeof(float)));
            out->batch_size = 1;
            out->embedding_dim = 2;
        }
        return code;
    };
    t.get_runtime_stats = [](void*, kavio_EmbeddingRuntimeStats*) { return slot_code("emb.stats"); };
    t.rerank = [](void*, const kavio_EmbeddingRerankInput*, kavio_EmbeddingRerankOutput* out) {
        const int32_t code = slot_code("emb.rerank");
        if (code == KAVIO_OK) {
            // One score for the single document that run_embedding sends.
            out->scores = static_cast<float*>(std::calloc(1, sizeof(float)));
            out->score_count = 1;
        }
        return code;
    };
    t.destroy = &destroy_block<kavio_EmbeddingTable>;
    t.tokenize = [](void*, const kavio_TokenizeInput*, kavio_TokenizeOutput*) {
        return slot_code("emb.tokenize");
    };
    // Unlike encode, this reports success without any vectors, so its caller has nothing to free.
    t.encode_text = [](void*, const kavio_EmbeddingEncodeTextInput*, kavio_EmbeddingEncodeOutput*) {
        return slot_code("emb.encode_text");
    };
    drop_slots(t, &kavio_EmbeddingTable::create, &kavio_EmbeddingTable::encode,
               &kavio_EmbeddingTable::get_runtime_stats, &kavio_EmbeddingTable::rerank,
               &kavio_EmbeddingTable::tokenize, &kavio_EmbeddingTable::encode_text);
    return maybe_table(g_view.embedding, 48, sizeof(kavio_EmbeddingTable), t);
}

// The same string appears in every create input and in query_package. Registering it again with
// open_nothing is what replaces the plugin at the end.
const char* plugin_id() { return "fuzz"; }

kavio_PluginTable* open_package() {
    g_calls.emplace_back("open");
    // Cleared before either way out, so a refused opening cannot leave the previous package marked
    // as open.
    g_view.package_open = false;
    // The second flag is read only when the first is true, so about one opening in four gives no
    // package.
    if (g_input->ConsumeBool() && g_input->ConsumeBool()) return nullptr;
    kavio_PluginTable t{};
    t.version = [](void*) -> const char* {
        g_calls.emplace_back("version");
        // May answer null. query_package still demands a non-null version from the public call, so
        // the runtime has to supply a string itself.
        return g_input->ConsumeBool() ? "1.2.3" : nullptr;
    };
    t.get_device_list = [](void*, const kavio_GetDeviceListInput*, kavio_GetDeviceListOutput* out) {
        const int32_t code = slot_code("devices");
        if (code == KAVIO_OK) {
            // Only the two arrays are on the heap; the strings in them are literals, and
            // query_package frees the arrays alone.
            out->device_names = static_cast<const char**>(std::calloc(1, sizeof(char*)));
            out->device_descriptions = static_cast<const char**>(std::calloc(1, sizeof(char*)));
            out->device_names[0] = "CPU";
            out->device_descriptions[0] = "the processor";
            out->device_count = 1;
        }
        return code;
    };
    t.create_llm = &create_llm;
    t.create_vlm = &create_vlm;
    t.create_embedding = &create_embedding;
    t.destroy = &destroy_block<kavio_PluginTable>;
    t.modalities = g_input->ConsumeIntegral<uint32_t>();
    drop_slots(t, &kavio_PluginTable::version, &kavio_PluginTable::get_device_list,
               &kavio_PluginTable::create_llm, &kavio_PluginTable::create_vlm,
               &kavio_PluginTable::create_embedding);
    if (g_input->ConsumeBool()) t.destroy = nullptr;
    t.struct_size = pick_size(64, sizeof(kavio_PluginTable));
    g_view.package = t;
    // A table below 64 bytes is still published. It must be refused, yet its block has to be
    // released if it has a destroy slot.
    g_view.package_open = t.struct_size >= 64;
    return publish(t);
}

// Registered at the end of an input, it supplies no package, so no new block can enter g_blocks
// during the final sweep.
kavio_PluginTable* open_nothing() { return nullptr; }

// Depends on the exact text the runtime gives for codes it does not know. If that wording changes,
// every code passes here.
bool known_code(int32_t status) {
    return std::strcmp(kavio_get_error_message(status), "Unknown error code") != 0;
}

// The status an operation must give: the slot's own when it was reachable
// (and then it must have been called), else the fallback.
void expect(int32_t status, bool slot_reachable, const char* slot, int32_t fallback) {
    check(known_code(status));
    if (slot_reachable) {
        check(called(slot));
    } else {
        // With the reset slot removed, for example, kavio_llm_reset must return
        // KAVIO_ERROR_NOT_SUPPORTED and "llm.reset" must not be the last call recorded.
        check(!called(slot));
        check(status == fallback);
    }
}

// The cast brings slots of different signatures to one pointer type, which reachable only compares
// with null.
#define REACH(view, Table, field) reachable(view, reinterpret_cast<const void*>(view.field), SLOT_END(Table, field))

// The host's side of streaming. Its answer comes from the same input as the slots' codes, so it
// also shifts what later draws return.
bool on_token(const char*, void*) { return g_input->ConsumeBool(); }

void run_llm() {
    kavio_LlmCreateInput in{};
    in.model_path = "model.gguf";
    in.plugin_id = "fuzz";
    kavio_LLM* handle = nullptr;
    g_calls.clear();
    // Without this reset, a table left from an earlier handle could satisfy the checks below
    // although this create made none.
    g_view.llm = kavio_LlmTable{};
    const int32_t status = kavio_llm_create(&in, &handle);
    check(known_code(status));
    if (status != KAVIO_OK) {
        // Creation may fail for a missing package or table, a short table, an absent create slot
        // or an error from it. In each case the caller must be left without a handle to destroy.
        check(handle == nullptr);
        return;
    }
    const kavio_LlmTable& v = g_view.llm;
    // Success is allowed only if the table met the minimum size and its create slot was reachable.
    // The reference stays valid for the loop, as only another create rewrites the view.
    check(v.struct_size >= 88 && REACH(v, kavio_LlmTable, create));
    while (g_input->remaining_bytes() > 0 && g_input->ConsumeBool()) {
        g_calls.clear();
        // 6 and 7 have no case of their own and fall to default, which reads the runtime stats.
        switch (g_input->ConsumeIntegralInRange(0, 9)) {
            case 0: {
                kavio_LlmGenerateInput gin{};
                gin.prompt = "Hello";
                if (g_input->ConsumeBool()) gin.on_token = &on_token;
                kavio_LlmGenerateOutput out{};
                expect(kavio_llm_generate(handle, &gin, &out), REACH(v, kavio_LlmTable, generate),
                       "llm.generate", KAVIO_ERROR_NOT_SUPPORTED);
                kavio_free(out.text);
                break;
            }
            case 1:
                expect(kavio_llm_reset(handle), REACH(v, kavio_LlmTable, reset), "llm.reset",
                       KAVIO_ERROR_NOT_SUPPORTED);
                break;
            case 2: {
                kavio_KvCacheSaveInput sin{"state.bin"};
                // The null output is deliberate input: the slot behind it never touches the
                // output, and the status must still follow the usual rule.
                expect(kavio_llm_save_kv_cache(handle, &sin, nullptr),
                       REACH(v, kavio_LlmTable, save_kv_cache), "llm.save",
                       KAVIO_ERROR_PARAMETER_NOT_SUPPORTED);
                break;
            }
            case 3: {
                kavio_KvCacheLoadInput lin{"state.bin"};
                kavio_KvCacheLoadOutput lout{};
                expect(kavio_llm_load_kv_cache(handle, &lin, &lout),
                       REACH(v, kavio_LlmTable, load_kv_cache), "llm.load",
                       KAVIO_ERROR_PARAMETER_NOT_SUPPORTED);
                break;
            }
            case 4: {
                kavio_LlmApplyChatTemplateInput tin{};
                kavio_LlmApplyChatTemplateOutput tout{};
                expect(kavio_llm_apply_chat_template(handle, &tin, &tout),
                       REACH(v, kavio_LlmTable, apply_chat_template), "llm.template",
                       KAVIO_ERROR_PARAMETER_NOT_SUPPORTED);
                kavio_free(tout.prompt);
                break;
            }
            case 5: {
                kavio_LlmModelInfo info{};
                expect(kavio_llm_get_model_info(handle, &info),
                       REACH(v, kavio_LlmTable, get_model_info), "llm.info",
                       KAVIO_ERROR_PARAMETER_NOT_SUPPORTED);
                break;
            }
            case 8: {
                kavio_TokenizeInput tin{"Hello", KAVIO_TOKENIZE_ADD_SPECIAL};
                kavio_TokenizeOutput tout{};
                expect(kavio_llm_tokenize(handle, &tin, &tout), REACH(v, kavio_LlmTable, tokenize),
                       "llm.tokenize", KAVIO_ERROR_NOT_SUPPORTED);
                kavio_free(tout.token_ids);
                break;
            }
            case 9: {
                const int32_t ids[1] = {1};
                kavio_DetokenizeInput din{ids, 1, 0};
                kavio_DetokenizeOutput dout{};
                expect(kavio_llm_detokenize(handle, &din, &dout),
                       REACH(v, kavio_LlmTable, detokenize), "llm.detokenize",
                       KAVIO_ERROR_NOT_SUPPORTED);
                kavio_free(dout.text);
                break;
            }
            default: {
                kavio_LlmRuntimeStats stats{};
                expect(kavio_llm_get_runtime_stats(handle, &stats),
                       REACH(v, kavio_LlmTable, get_runtime_stats), "llm.stats",
                       KAVIO_ERROR_PARAMETER_NOT_SUPPORTED);
                break;
            }
        }
    }
    // This releases the table if it has a destroy slot; a table without one stays in g_blocks
    // until the end of the input.
    check(kavio_llm_destroy(handle) == KAVIO_OK);
}

void run_vlm() {
    kavio_VlmCreateInput in{};
    in.plugin_id = "fuzz";
    kavio_VLM* handle = nullptr;
    g_calls.clear();
    g_view.vlm = kavio_VlmTable{};
    const int32_t status = kavio_vlm_create(&in, &handle);
    check(known_code(status));
    if (status != KAVIO_OK) {
        check(handle == nullptr);
        return;
    }
    const kavio_VlmTable& v = g_view.vlm;
    check(v.struct_size >= 64 && REACH(v, kavio_VlmTable, create));
    while (g_input->remaining_bytes() > 0 && g_input->ConsumeBool()) {
        g_calls.clear();
        // Only 4 reaches default here.
        switch (g_input->ConsumeIntegralInRange(0, 4)) {
            case 0: {
                kavio_VlmGenerateInput gin{};
                gin.prompt = "<__media__> describe";
                kavio_VlmGenerateOutput out{};
                expect(kavio_vlm_generate(handle, &gin, &out), REACH(v, kavio_VlmTable, generate),
                       "vlm.generate", KAVIO_ERROR_NOT_SUPPORTED);
                kavio_free(out.text);
                break;
            }
            case 1:
                expect(kavio_vlm_reset(handle), REACH(v, kavio_VlmTable, reset), "vlm.reset",
                       KAVIO_ERROR_NOT_SUPPORTED);
                break;
            case 2: {
                kavio_VlmApplyChatTemplateInput tin{};
                kavio_VlmApplyChatTemplateOutput tout{};
                expect(kavio_vlm_apply_chat_template(handle, &tin, &tout),
                       REACH(v, kavio_VlmTable, apply_chat_template), "vlm.template",
                       KAVIO_ERROR_PARAMETER_NOT_SUPPORTED);
                kavio_free(tout.prompt);
                break;
            }
            case 3: {
                // Both flags start as true, so the fallback has to clear them. Leaving the struct
                // untouched and returning KAVIO_OK would fail the check below.
                kavio_VlmCapabilities caps{true, true};
                const int32_t code = kavio_vlm_get_capabilities(handle, &caps);
                expect(code, REACH(v, kavio_VlmTable, get_capabilities), "vlm.caps", KAVIO_OK);
                if (!REACH(v, kavio_VlmTable, get_capabilities)) {
                    check(!caps.supports_vision && !caps.supports_audio);
                }
                break;
            }
            default: {
                kavio_VlmRuntimeStats stats{};
                expect(kavio_vlm_get_runtime_stats(handle, &stats),
                       REACH(v, kavio_VlmTable, get_runtime_stats), "vlm.stats",
                       KAVIO_ERROR_PARAMETER_NOT_SUPPORTED);
                break;
            }
        }
    }
    check(kavio_vlm_destroy(handle) == KAVIO_OK);
}

void run_embedding() {
    kavio_EmbeddingCreateInput in{};
    in.model_path = "embed.gguf";
    in.plugin_id = "fuzz";
    kavio_Embedding* handle = nullptr;
    g_calls.clear();
    g_view.embedding = kavio_EmbeddingTable{};
    const int32_t status = kavio_embedding_create(&in, &handle);
    check(known_code(status));
    if (status != KAVIO_OK) {
        check(handle == nullptr);
        return;
    }
    const kavio_EmbeddingTable& v = g_view.embedding;
    check(v.struct_size >= 48 && REACH(v, kavio_EmbeddingTable, create));
    while (g_input->remaining_bytes() > 0 && g_input->ConsumeBool()) {
        g_calls.clear();
        // 2 is the value without a case and goes to default.
        switch (g_input->ConsumeIntegralInRange(0, 4)) {
            case 0: {
                // Two ids agree with a batch of 1 and a sequence length of 2.
                const int64_t ids[2] = {1, 2};
                kavio_EmbeddingEncodeInput ein{};
                ein.input_ids = ids;
                ein.batch_size = 1;
                ein.seq_len = 2;
                kavio_EmbeddingEncodeOutput out{};
                expect(kavio_embedding_encode(handle, &ein, &out),
                       REACH(v, kavio_EmbeddingTable, encode), "emb.encode",
                       KAVIO_ERROR_NOT_SUPPORTED);
                kavio_free(out.embeddings);
                break;
            }
            case 1: {
                const char* docs[1] = {"a document"};
                kavio_EmbeddingRerankInput rin{"query", docs, 1};
                kavio_EmbeddingRerankOutput out{};
                expect(kavio_embedding_rerank(handle, &rin, &out),
                       REACH(v, kavio_EmbeddingTable, rerank), "emb.rerank",
                       KAVIO_ERROR_PARAMETER_NOT_SUPPORTED);
                kavio_free(out.scores);
                break;
            }
            case 3: {
                kavio_TokenizeInput tin{"Hello", 0};
                kavio_TokenizeOutput tout{};
                expect(kavio_embedding_tokenize(handle, &tin, &tout),
                       REACH(v, kavio_EmbeddingTable, tokenize), "emb.tokenize",
                       KAVIO_ERROR_NOT_SUPPORTED);
                break;
            }
            case 4: {
                const char* texts[1] = {"a text"};
                kavio_EmbeddingEncodeTextInput tin{texts, 1};
                kavio_EmbeddingEncodeOutput out{};
                expect(kavio_embedding_encode_text(handle, &tin, &out),
                       REACH(v, kavio_EmbeddingTable, encode_text), "emb.encode_text",
                       KAVIO_ERROR_NOT_SUPPORTED);
                break;
            }
            default: {
                kavio_EmbeddingRuntimeStats stats{};
                expect(kavio_embedding_get_runtime_stats(handle, &stats),
                       REACH(v, kavio_EmbeddingTable, get_runtime_stats), "emb.stats",
                       KAVIO_ERROR_PARAMETER_NOT_SUPPORTED);
                break;
            }
        }
    }
    check(kavio_embedding_destroy(handle) == KAVIO_OK);
}

void query_package() {
    g_calls.clear();
    const char* version = kavio_get_plugin_version("fuzz");
    // Read after the version call and not before it, because that call can run open_package, which
    // rewrites the view.
    if (!g_view.package_open) {
        check(version == nullptr);
        return;
    }
    const kavio_PluginTable& p = g_view.package;
    check(version != nullptr);
    // The exact text is checked only when the slot is out of reach; otherwise any non-null string
    // will do.
    if (!REACH(p, kavio_PluginTable, version)) check(std::strcmp(version, "unknown") == 0);

    // Starts with every bit set, so an entry point that returns KAVIO_OK without writing is
    // noticed. The field is a number and has no null state: struct_size alone decides between its
    // value and 0.
    uint32_t modalities = 0xFFFFFFFFu;
    check(kavio_get_plugin_modalities("fuzz", &modalities) == KAVIO_OK);
    check(modalities == (p.struct_size >= SLOT_END(kavio_PluginTable, modalities) ? p.modalities : 0u));

    // Drops the calls made by the version query, so that expect sees only the device query.
    g_calls.clear();
    kavio_GetDeviceListInput din{"fuzz"};
    kavio_GetDeviceListOutput dout{};
    // A package without this slot is no error: the call succeeds and lists no devices.
    expect(kavio_get_device_list(&din, &dout), REACH(p, kavio_PluginTable, get_device_list),
           "devices", KAVIO_OK);
    if (!REACH(p, kavio_PluginTable, get_device_list)) check(dout.device_count == 0);
    kavio_free(dout.device_names);
    kavio_free(dout.device_descriptions);
}

void quiet(kavio_LogLevel, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refused tables and failing slots are routine here, so log output is discarded, once for the
    // whole process.
    kavio_set_log(&quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    g_input = &input;
    g_view = Tables{};
    // From here on the runtime may call open_package, which reads g_input and writes g_view, so
    // both are set up first.
    check(kavio_register_plugin(&plugin_id, &open_package) == KAVIO_OK);

    // Choosing the action takes a byte whenever one is left, so the loop ends even if an action
    // consumes nothing.
    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange(0, 3)) {
            case 0: query_package(); break;
            case 1: run_llm(); break;
            case 2: run_vlm(); break;
            default: run_embedding(); break;
        }
    }

    // Replacing the plugin releases its package; then every table the
    // runtime was given a destroy slot for must be gone.
    check(kavio_register_plugin(&plugin_id, &open_nothing) == KAVIO_OK);
    for (auto it = g_blocks.begin(); it != g_blocks.end();) {
        // An entry still marked true is a table whose destroy slot the runtime never called.
        check(!it->second);
        std::free(it->first);  // the plugin's own, without a destroy slot
        // Emptying the map matters beyond this input, since the globals live on into the next one.
        it = g_blocks.erase(it);
    }
    // The provider dies with this function, so the pointer must not outlive it.
    g_input = nullptr;
    return 0;
}
