// Backend tables as the C interface sees them: forwarding, size checks,
// fallbacks of empty slots, and exactly one destroy per accepted table.
#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "plugin_host_test.hpp"

namespace plugin_host {
namespace {

// One model of each kind on one plugin.
struct Models {
    kavio_LLM* llm = nullptr;
    kavio_VLM* vlm = nullptr;
    kavio_Embedding* embedding = nullptr;

    // A failed ASSERT returns from this function only, not from the test that called it. The
    // handles after the failing one then keep their null value.
    void create(const char* id) {
        ASSERT_EQ(create_llm(id, &llm), KAVIO_OK) << kavio_last_error_message();
        ASSERT_EQ(create_vlm(id, &vlm), KAVIO_OK) << kavio_last_error_message();
        ASSERT_EQ(create_embedding(id, &embedding), KAVIO_OK) << kavio_last_error_message();
    }
    // The members keep their old pointer values afterwards; one test below relies on this to
    // destroy the same LLM twice.
    void destroy() {
        EXPECT_EQ(kavio_llm_destroy(llm), KAVIO_OK);
        EXPECT_EQ(kavio_vlm_destroy(vlm), KAVIO_OK);
        EXPECT_EQ(kavio_embedding_destroy(embedding), KAVIO_OK);
    }
};

// One call of each model operation; outputs are released again.
struct Operation {
    // Also used as data: it is the prefix expected in the last error message and the key that
    // OptionalSlot::left_out is matched against.
    const char* name;
    int32_t fallback;  // what the runtime answers when the slot is empty
    std::function<int32_t(Models&)> call;
};

const char* const kPrompt = "hello";
const char* const kDocuments[] = {"document"};
const int64_t kTokenIds[] = {7};
const int32_t kTextIds[] = {7};
// The second text is empty, so a batch of two also covers an empty entry.
const char* const kTexts[] = {"hello", ""};
const char* const kChatMessages = R"([{"role": "user", "content": "hello"}])";

// Releases the buffers a chat answer owns. The finish reasons are not freed here, in line with the
// other outputs in these tests.
void release(kavio_ChatOutput& out) {
    kavio_free(out.content);
    kavio_free(out.reasoning_content);
    kavio_free(out.tool_calls);
    kavio_free(out.logprobs);
    kavio_free(out.generation.text);
}

// Builds the table that the slot tests loop over. Each entry makes one small call, frees any
// output buffer it received and returns only the status, so the same list serves filled, empty and
// left-out slots. Outputs start zeroed, so a call that fails without writing leaves null pointers
// for the free. An operation added here must also be added to the left_out list of those variants
// whose tables end before its slot.
std::vector<Operation> operations() {
    return {
        {"llm.reset", KAVIO_ERROR_NOT_SUPPORTED, [](Models& m) { return kavio_llm_reset(m.llm); }},
        {"llm.generate", KAVIO_ERROR_NOT_SUPPORTED,
         [](Models& m) {
             kavio_LlmGenerateInput in{};
             in.prompt = kPrompt;
             kavio_LlmGenerateOutput out{};
             const int32_t status = kavio_llm_generate(m.llm, &in, &out);
             kavio_free(out.text);
             return status;
         }},
        {"llm.save_kv_cache", KAVIO_ERROR_PARAMETER_NOT_SUPPORTED,
         [](Models& m) {
             kavio_KvCacheSaveInput in{"state.bin"};
             return kavio_llm_save_kv_cache(m.llm, &in, nullptr);
         }},
        {"llm.load_kv_cache", KAVIO_ERROR_PARAMETER_NOT_SUPPORTED,
         [](Models& m) {
             kavio_KvCacheLoadInput in{"state.bin"};
             return kavio_llm_load_kv_cache(m.llm, &in, nullptr);
         }},
        {"llm.apply_chat_template", KAVIO_ERROR_PARAMETER_NOT_SUPPORTED,
         [](Models& m) {
             // An input without messages is enough here, because only the way to the slot is under
             // test and not the template.
             kavio_LlmApplyChatTemplateInput in{};
             kavio_LlmApplyChatTemplateOutput out{};
             const int32_t status = kavio_llm_apply_chat_template(m.llm, &in, &out);
             kavio_free(out.prompt);
             return status;
         }},
        {"llm.get_model_info", KAVIO_ERROR_PARAMETER_NOT_SUPPORTED,
         [](Models& m) {
             kavio_LlmModelInfo info{};
             return kavio_llm_get_model_info(m.llm, &info);
         }},
        {"llm.get_runtime_stats", KAVIO_ERROR_PARAMETER_NOT_SUPPORTED,
         [](Models& m) {
             kavio_LlmRuntimeStats stats{};
             return kavio_llm_get_runtime_stats(m.llm, &stats);
         }},
        {"vlm.reset", KAVIO_ERROR_NOT_SUPPORTED, [](Models& m) { return kavio_vlm_reset(m.vlm); }},
        {"vlm.generate", KAVIO_ERROR_NOT_SUPPORTED,
         [](Models& m) {
             kavio_VlmGenerateInput in{};
             in.prompt = kPrompt;
             kavio_VlmGenerateOutput out{};
             const int32_t status = kavio_vlm_generate(m.vlm, &in, &out);
             kavio_free(out.text);
             return status;
         }},
        {"vlm.apply_chat_template", KAVIO_ERROR_PARAMETER_NOT_SUPPORTED,
         [](Models& m) {
             kavio_VlmApplyChatTemplateInput in{};
             kavio_VlmApplyChatTemplateOutput out{};
             const int32_t status = kavio_vlm_apply_chat_template(m.vlm, &in, &out);
             kavio_free(out.prompt);
             return status;
         }},
        // An empty capabilities slot still answers: no vision, no audio.
        {"vlm.get_capabilities", KAVIO_OK,
         [](Models& m) {
             // Only the status is returned from here; the values written to the flags are checked
             // separately in the empty-slot and result tests.
             kavio_VlmCapabilities caps{true, true};
             return kavio_vlm_get_capabilities(m.vlm, &caps);
         }},
        {"vlm.get_runtime_stats", KAVIO_ERROR_PARAMETER_NOT_SUPPORTED,
         [](Models& m) {
             kavio_VlmRuntimeStats stats{};
             return kavio_vlm_get_runtime_stats(m.vlm, &stats);
         }},
        {"embedding.encode", KAVIO_ERROR_NOT_SUPPORTED,
         [](Models& m) {
             // One row of one token, matching the single entry of kTokenIds.
             kavio_EmbeddingEncodeInput in{};
             in.input_ids = kTokenIds;
             in.batch_size = 1;
             in.seq_len = 1;
             kavio_EmbeddingEncodeOutput out{};
             const int32_t status = kavio_embedding_encode(m.embedding, &in, &out);
             kavio_free(out.embeddings);
             return status;
         }},
        {"embedding.get_runtime_stats", KAVIO_ERROR_PARAMETER_NOT_SUPPORTED,
         [](Models& m) {
             kavio_EmbeddingRuntimeStats stats{};
             return kavio_embedding_get_runtime_stats(m.embedding, &stats);
         }},
        {"embedding.rerank", KAVIO_ERROR_PARAMETER_NOT_SUPPORTED,
         [](Models& m) {
             kavio_EmbeddingRerankInput in{kPrompt, kDocuments, 1};
             kavio_EmbeddingRerankOutput out{};
             const int32_t status = kavio_embedding_rerank(m.embedding, &in, &out);
             kavio_free(out.scores);
             return status;
         }},
        {"llm.tokenize", KAVIO_ERROR_NOT_SUPPORTED,
         [](Models& m) {
             kavio_TokenizeInput in{kPrompt, KAVIO_TOKENIZE_ADD_SPECIAL};
             kavio_TokenizeOutput out{};
             const int32_t status = kavio_llm_tokenize(m.llm, &in, &out);
             kavio_free(out.token_ids);
             return status;
         }},
        {"llm.set_logit_bias", KAVIO_ERROR_NOT_SUPPORTED,
         [](Models& m) {
             const kavio_LogitBias ban{7, -100.0f};
             // A list of one entry, for token 7. It lives on the stack, so it is valid only during
             // the call.
             const kavio_LogitBiasInput in{&ban, 1};
             return kavio_llm_set_logit_bias(m.llm, &in);
         }},
        {"vlm.set_logit_bias", KAVIO_ERROR_NOT_SUPPORTED,
         [](Models& m) {
             const kavio_LogitBias ban{7, -100.0f};
             const kavio_LogitBiasInput in{&ban, 1};
             return kavio_vlm_set_logit_bias(m.vlm, &in);
         }},
        {"llm.detokenize", KAVIO_ERROR_NOT_SUPPORTED,
         [](Models& m) {
             kavio_DetokenizeInput in{kTextIds, 1, 0};
             kavio_DetokenizeOutput out{};
             const int32_t status = kavio_llm_detokenize(m.llm, &in, &out);
             kavio_free(out.text);
             return status;
         }},
        {"embedding.tokenize", KAVIO_ERROR_NOT_SUPPORTED,
         [](Models& m) {
             kavio_TokenizeInput in{kPrompt, 0};
             kavio_TokenizeOutput out{};
             const int32_t status = kavio_embedding_tokenize(m.embedding, &in, &out);
             kavio_free(out.token_ids);
             return status;
         }},
        {"llm.chat", KAVIO_ERROR_NOT_SUPPORTED,
         [](Models& m) {
             kavio_ChatInput in{};
             in.messages = kChatMessages;
             kavio_ChatOutput out{};
             const int32_t status = kavio_llm_chat(m.llm, &in, &out);
             release(out);
             return status;
         }},
        {"vlm.chat", KAVIO_ERROR_NOT_SUPPORTED,
         [](Models& m) {
             kavio_ChatInput in{};
             // Gives a ready prompt where the LLM entry above gives messages, so the two chat
             // entries cover both forms of input.
             in.prompt = kPrompt;
             kavio_ChatOutput out{};
             const int32_t status = kavio_vlm_chat(m.vlm, &in, &out);
             release(out);
             return status;
         }},
        {"embedding.encode_text", KAVIO_ERROR_NOT_SUPPORTED,
         [](Models& m) {
             kavio_EmbeddingEncodeTextInput in{kTexts, 2};
             kavio_EmbeddingEncodeOutput out{};
             const int32_t status = kavio_embedding_encode_text(m.embedding, &in, &out);
             kavio_free(out.embeddings);
             return status;
         }},
    };
}

class PluginHostBackendTables : public PluginHostTest {
   protected:
    // The variant name picks the library and serves as the plugin id in these tests: "a" stands
    // for libkavio_plugin_a.so. The library is added to the root before initialisation.
    void load(const char* variant) {
        root.add(variant, std::string("libkavio_plugin_") + variant + ".so");
        init_with_root();
    }
};

TEST_F(PluginHostBackendTables, FilledSlotsAnswerEveryOperation) {
    load("a");
    Models models;
    models.create("a");
    // A single set of models serves the whole list, so an earlier operation, reset included, must
    // leave the handles usable for the later ones.
    for (const Operation& op : operations()) {
        EXPECT_EQ(op.call(models), KAVIO_OK) << op.name;
    }
    models.destroy();
}

TEST_F(PluginHostBackendTables, EmptySlotsGiveTheirFallbacks) {
    load("hollow");
    Models models;
    models.create("hollow");
    for (const Operation& op : operations()) {
        EXPECT_EQ(op.call(models), op.fallback) << op.name;
        // A fallback failure carries the call's name and the status's message.
        EXPECT_EQ(std::string(kavio_last_error_message()),
                  op.fallback == KAVIO_OK
                      ? ""
                      : std::string(op.name) + ": " + kavio_get_error_message(op.fallback));
    }
    // Both flags start out true, so finding them false shows that the runtime wrote them even
    // though the plugin has no slot for it.
    kavio_VlmCapabilities caps{true, true};
    EXPECT_EQ(kavio_vlm_get_capabilities(models.vlm, &caps), KAVIO_OK);
    EXPECT_FALSE(caps.supports_vision);
    EXPECT_FALSE(caps.supports_audio);
    models.destroy();
    // A table with empty operation slots still has its destroy called, once for each model kind.
    for (ModelKind kind : kModelKinds) {
        EXPECT_EQ(count_message(std::string("hollow: destroy ") + kind_name(kind)), 1);
    }
}

// Checks contents where the operation list checks only statuses. The expected texts and numbers
// are those the "a" plugin answers with, and they differ between the LLM and VLM calls that return
// text, so an answer routed from the wrong table would show. ASSERT guards each status, because
// the outputs are read right after it.
TEST_F(PluginHostBackendTables, ResultsOfThePluginReachTheHost) {
    load("a");
    Models models;
    models.create("a");

    kavio_LlmGenerateInput generate{};
    generate.prompt = kPrompt;
    kavio_LlmGenerateOutput text{};
    ASSERT_EQ(kavio_llm_generate(models.llm, &generate, &text), KAVIO_OK);
    EXPECT_STREQ(text.text, "llm text");
    EXPECT_STREQ(text.finish_reason, "eos");
    EXPECT_EQ(text.generated_tokens, 2);
    // Only the text is released; the finish reason is left alone.
    kavio_free(text.text);

    kavio_LlmModelInfo info{};
    ASSERT_EQ(kavio_llm_get_model_info(models.llm, &info), KAVIO_OK);
    EXPECT_EQ(info.vocab_size, 4242);

    kavio_LlmRuntimeStats llm_stats{};
    ASSERT_EQ(kavio_llm_get_runtime_stats(models.llm, &llm_stats), KAVIO_OK);
    EXPECT_EQ(llm_stats.model_bytes, 111);

    kavio_VlmCapabilities caps{};
    ASSERT_EQ(kavio_vlm_get_capabilities(models.vlm, &caps), KAVIO_OK);
    EXPECT_TRUE(caps.supports_vision);
    EXPECT_TRUE(caps.supports_audio);

    kavio_VlmApplyChatTemplateInput chat{};
    kavio_VlmApplyChatTemplateOutput prompt{};
    ASSERT_EQ(kavio_vlm_apply_chat_template(models.vlm, &chat, &prompt), KAVIO_OK);
    EXPECT_STREQ(prompt.prompt, "vlm template");
    kavio_free(prompt.prompt);

    kavio_EmbeddingRerankInput rerank{kPrompt, kDocuments, 1};
    kavio_EmbeddingRerankOutput scores{};
    ASSERT_EQ(kavio_embedding_rerank(models.embedding, &rerank, &scores), KAVIO_OK);
    // The count is asserted before the array is indexed, so a short answer ends the test instead
    // of reading past the end. The token ids below follow the same pattern, with three ids
    // required before index 2 is read.
    ASSERT_EQ(scores.score_count, 1);
    EXPECT_FLOAT_EQ(scores.scores[0], 0.5f);
    kavio_free(scores.scores);

    kavio_TokenizeInput prompt_text{kPrompt, 0};
    kavio_TokenizeOutput ids{};
    ASSERT_EQ(kavio_llm_tokenize(models.llm, &prompt_text, &ids), KAVIO_OK);
    ASSERT_EQ(ids.token_count, 3);
    EXPECT_EQ(ids.token_ids[2], 9);
    kavio_free(ids.token_ids);

    kavio_DetokenizeInput back{kTextIds, 1, KAVIO_DETOKENIZE_RENDER_SPECIAL};
    kavio_DetokenizeOutput detokenized{};
    ASSERT_EQ(kavio_llm_detokenize(models.llm, &back, &detokenized), KAVIO_OK);
    EXPECT_STREQ(detokenized.text, "detok");
    kavio_free(detokenized.text);

    kavio_EmbeddingEncodeTextInput texts{kTexts, 2};
    kavio_EmbeddingEncodeOutput vectors{};
    ASSERT_EQ(kavio_embedding_encode_text(models.embedding, &texts, &vectors), KAVIO_OK);
    // Two rows for two texts: the empty string in kTexts counts as a row of its own.
    EXPECT_EQ(vectors.batch_size, 2);
    kavio_free(vectors.embeddings);

    // A chat's answer, with the generation's rates derived by the runtime.
    kavio_ChatInput chat_input{};
    chat_input.messages = kChatMessages;
    kavio_ChatOutput answer{};
    ASSERT_EQ(kavio_llm_chat(models.llm, &chat_input, &answer), KAVIO_OK);
    EXPECT_STREQ(answer.content, "llm chat");
    EXPECT_STREQ(answer.finish_reason, "tool_calls");
    EXPECT_STREQ(answer.generation.text, "raw");
    EXPECT_DOUBLE_EQ(answer.generation.decode_tokens_per_second, 2000.0);
    release(answer);
    // The record is used again after its buffers were released. ASSERT leaves the test if this
    // call fails, so the release below runs only on what a successful call returned.
    ASSERT_EQ(kavio_vlm_chat(models.vlm, &chat_input, &answer), KAVIO_OK);
    EXPECT_STREQ(answer.content, "vlm chat");
    release(answer);

    models.destroy();
}

// Follows the order of teardown through the messages the plugin logs: nothing is destroyed while
// the handles are open, each backend table goes with its handle, and the package goes only at
// deinit.
TEST_F(PluginHostBackendTables, EachTableIsDestroyedOnceAndBeforeItsPackage) {
    load("a");
    Models models;
    models.create("a");
    for (ModelKind kind : kModelKinds) {
        EXPECT_EQ(count_message(std::string("a: destroy ") + kind_name(kind)), 0);
    }
    models.destroy();
    for (ModelKind kind : kModelKinds) {
        EXPECT_EQ(count_message(std::string("a: destroy ") + kind_name(kind)), 1);
    }
    // The pointer is stale by now. The runtime must refuse it by its value and not reach the table
    // again, which is why the count of destroy messages stays at 1.
    EXPECT_EQ(kavio_llm_destroy(models.llm), KAVIO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(count_message("a: destroy llm"), 1);
    // The package outlives its last model; closing the handles does not unload it, only
    // kavio_deinit does.
    EXPECT_EQ(count_message("a: destroy package"), 0);

    ASSERT_EQ(kavio_deinit(), KAVIO_OK);
    EXPECT_EQ(count_message("a: destroy package"), 1);
}

// A slot that the table's struct_size leaves out is never called, even though
// the plugin filled it: the call gets the empty slot's fallback.
struct OptionalSlot {
    const char* variant;
    // Expected even when the call fails: -1 is what the runtime leaves in the record when the
    // table does not reach this slot, and 222 is the plugin's own figure.
    int64_t vlm_model_bytes;               // of vlm.get_runtime_stats
    std::vector<const char*> left_out;     // operations beyond the table's size
};

// Found by GoogleTest through argument-dependent lookup, so a failing case is printed by its
// variant name and not as raw bytes.
void PrintTo(const OptionalSlot& c, std::ostream* os) { *os << c.variant; }

class PluginHostOptionalSlots : public PluginHostBackendTables,
                                public ::testing::WithParamInterface<OptionalSlot> {};

TEST_P(PluginHostOptionalSlots, ReadOnlyWhenTheSizeCoversThem) {
    const OptionalSlot& slot = GetParam();
    load(slot.variant);
    Models models;
    models.create(slot.variant);

    // The status is ignored here because the loop below checks it for this operation too. The
    // record starts at zero, so an expected -1 proves that the runtime filled it in.
    kavio_VlmRuntimeStats stats{};
    kavio_vlm_get_runtime_stats(models.vlm, &stats);
    EXPECT_EQ(stats.model_bytes, slot.vlm_model_bytes);

    for (const Operation& op : operations()) {
        const bool left_out =
            std::any_of(slot.left_out.begin(), slot.left_out.end(),
                        [&](const char* name) { return std::string(name) == op.name; });
        EXPECT_EQ(op.call(models), left_out ? op.fallback : KAVIO_OK) << op.name;
    }
    models.destroy();
    // A short table is still a full owner: its destroy runs exactly once, whatever slots its size
    // leaves out.
    EXPECT_EQ(count_message(std::string(slot.variant) + ": destroy llm"), 1);
    EXPECT_EQ(count_message(std::string(slot.variant) + ": destroy vlm"), 1);
    EXPECT_EQ(count_message(std::string(slot.variant) + ": destroy embedding"), 1);
}

// Each variant pairs table sizes with the operations that must then fall back, and the rows
// bracket where a slot lies. An LLM table of 120 bytes leaves out set_logit_bias and chat, one of
// 128 bytes only chat, and one of 136 bytes nothing, so the bias slot lies between 120 and 128 and
// the chat slot between 128 and 136. The VLM sizes 88, 96 and 104 step the same way. A changed
// table layout means changing sizes and lists together.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PluginHostOptionalSlots,
    ::testing::Values(
        // LLM table 136 bytes, VLM table 104 bytes, embedding table 88 bytes.
        OptionalSlot{"a", 222, {}},
        // VLM table 64 bytes.
        OptionalSlot{"vlm64", -1, {"vlm.get_runtime_stats", "vlm.set_logit_bias", "vlm.chat"}},
        // Embedding table 48 bytes.
        OptionalSlot{"embedding48", 222,
                     {"embedding.rerank", "embedding.tokenize", "embedding.encode_text"}},
        // Tables of plugins built before the text calls and call controls:
        // LLM 88, VLM 72, embedding 56 bytes.
        OptionalSlot{"old_sizes", 222,
                     {"llm.tokenize", "llm.detokenize", "embedding.tokenize",
                      "embedding.encode_text", "llm.set_logit_bias", "vlm.set_logit_bias", "llm.chat",
                      "vlm.chat"}},
        // LLM 112 bytes (tokenize only), embedding 80 bytes (tokenize only).
        OptionalSlot{"text_half", 222,
                     {"llm.detokenize", "embedding.encode_text", "llm.set_logit_bias", "llm.chat"}},
        // LLM 120 and VLM 88 bytes: plugins built before the logit biases.
        OptionalSlot{"before_bias", 222, {"llm.set_logit_bias", "vlm.set_logit_bias", "llm.chat", "vlm.chat"}},
        // LLM 128 and VLM 96 bytes: plugins built before the chat calls.
        OptionalSlot{"before_chat", 222, {"llm.chat", "vlm.chat"}}),
    [](const ::testing::TestParamInfo<OptionalSlot>& info) {
        // GoogleTest accepts only letters, digits and underscores here and needs unique names, so
        // a new variant name must keep to both.
        return std::string(info.param.variant);
    });

// Creation that ends without a handle, and which backend tables the runtime
// has to hand back through destroy on the way.
struct FailedCreate {
    const char* variant;
    ModelKind kind;
    // Every case below expects the same status, so the message and the destroy count are what tell
    // the failures apart.
    int32_t status;
    bool unsupported_text;  // last error names the missing model kind
    // Zero when the plugin returned no table, since there is nothing to hand back; one when a
    // table arrived, even if it was too short to use.
    int destroyed;          // destroy calls of the backend table
};

void PrintTo(const FailedCreate& c, std::ostream* os) { *os << c.variant; }

// Every LLM and VLM table of the test plugin ends before create_sequence
// (136 and 104 bytes): a plugin built before sequences gets NOT_SUPPORTED,
// and no handle.
TEST_F(PluginHostBackendTables, SequencesOfAnOlderPluginAreNotSupported) {
    load("a");
    Models models;
    models.create("a");
    // A non-null dummy that is never dereferenced. Finding null afterwards proves that the failing
    // call cleared the output and did not merely leave it untouched.
    kavio_LLM* sequence = reinterpret_cast<kavio_LLM*>(1);
    EXPECT_EQ(kavio_llm_create_sequence(models.llm, &sequence), KAVIO_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(sequence, nullptr);
    kavio_VLM* vlm_sequence = reinterpret_cast<kavio_VLM*>(1);
    EXPECT_EQ(kavio_vlm_create_sequence(models.vlm, &vlm_sequence), KAVIO_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(vlm_sequence, nullptr);
    models.destroy();
}

// Inherits load() and adds the parameter, so the failing variants are set up in the same way as
// the working ones.
class PluginHostFailedCreates : public PluginHostBackendTables,
                                public ::testing::WithParamInterface<FailedCreate> {};

TEST_P(PluginHostFailedCreates, LeaveNoHandleAndNoTable) {
    const FailedCreate& c = GetParam();
    load(c.variant);
    EXPECT_EQ(create_transient(c.kind, c.variant), c.status);
    const std::string kind = kind_name(c.kind);
    // Two wordings for one status. The variant "llm80" must give "llm.create: plugin 'llm80' does
    // not implement this model kind", while a table that was accepted but has no create slot gives
    // "llm.create: " and the general text of the status.
    EXPECT_EQ(std::string(kavio_last_error_message()),
              c.unsupported_text
                  ? kind + ".create: plugin '" + c.variant + "' does not implement this model kind"
                  : kind + ".create: " + kavio_get_error_message(c.status));
    // Counted before deinit, so the table must have been handed back during the failed creation
    // and not at shutdown.
    EXPECT_EQ(count_message(std::string(c.variant) + ": destroy " + kind), c.destroyed);
    // No handle stayed open.
    EXPECT_EQ(kavio_deinit(), KAVIO_OK);
}

// The cases follow creation step by step: a table too short to accept, no table at all, and an
// accepted table whose create slot is empty.
INSTANTIATE_TEST_SUITE_P(
    Tables, PluginHostFailedCreates,
    ::testing::Values(
        // LLM table of 80 bytes: below the contract, released at once.
        FailedCreate{"llm80", ModelKind::llm, KAVIO_ERROR_NOT_SUPPORTED, true, 1},
        // Create slots returning no table.
        FailedCreate{"create_null", ModelKind::llm, KAVIO_ERROR_NOT_SUPPORTED, true, 0},
        FailedCreate{"create_null", ModelKind::vlm, KAVIO_ERROR_NOT_SUPPORTED, true, 0},
        FailedCreate{"create_null", ModelKind::embedding, KAVIO_ERROR_NOT_SUPPORTED, true, 0},
        // Tables without a create slot: accepted, then create gives -1008.
        FailedCreate{"no_backend_create", ModelKind::llm, KAVIO_ERROR_NOT_SUPPORTED, false, 1},
        FailedCreate{"no_backend_create", ModelKind::vlm, KAVIO_ERROR_NOT_SUPPORTED, false, 1},
        FailedCreate{"no_backend_create", ModelKind::embedding, KAVIO_ERROR_NOT_SUPPORTED, false,
                     1}),
    [](const ::testing::TestParamInfo<FailedCreate>& info) {
        // The kind is part of the name because a variant appears once per kind: "create_null_llm"
        // and "create_null_vlm" would otherwise clash.
        return std::string(info.param.variant) + "_" + kind_name(info.param.kind);
    });

// Here the backend's own create runs and fails. Its status must reach the caller unchanged, the
// handle must stay null, and the table must still be destroyed once, although no handle exists
// through which the host could do it.
TEST_F(PluginHostBackendTables, FailedBackendCreatePassesItsCodeAndIsDeleted) {
    load("a");
    kavio_LLM* handle = nullptr;
    EXPECT_EQ(create_llm("a", &handle, "fail"), KAVIO_ERROR_INVALID_MODEL_FORMAT);
    EXPECT_EQ(handle, nullptr);
    EXPECT_STREQ(kavio_last_error_message(), "llm.create: Invalid model format");
    EXPECT_EQ(count_message("a: destroy llm"), 1);
    EXPECT_EQ(kavio_deinit(), KAVIO_OK);
}

// A plugin of someone else's explains its failure through plugin.h: the
// reason it offers becomes the last error, and its line reaches the hook.
TEST_F(PluginHostBackendTables, PluginExplainsItsFailureThroughThePluginServices) {
    load("a");
    kavio_LLM* handle = nullptr;
    EXPECT_EQ(create_llm("a", &handle, "fail explained"), KAVIO_ERROR_INVALID_MODEL_FORMAT);
    EXPECT_EQ(handle, nullptr);
    // The status is the same as in the test above, but the plugin's reason takes the place of the
    // general "Invalid model format" text. The "llm.create: " prefix is still put in front by the
    // runtime.
    EXPECT_STREQ(kavio_last_error_message(), "llm.create: the file has no tensors");
    EXPECT_EQ(count_message("a: the file has no tensors"), 1);
    EXPECT_EQ(kavio_deinit(), KAVIO_OK);
}

// The destroy slot is optional: a table without one works as usual, and closing its handle still
// reports success. Deinit must then succeed too, which shows that the handles were closed.
TEST_F(PluginHostBackendTables, TablesWithoutDestroyAreLeftAlone) {
    load("no_destroy");
    Models models;
    models.create("no_destroy");
    EXPECT_EQ(kavio_llm_reset(models.llm), KAVIO_OK);
    models.destroy();
    EXPECT_EQ(kavio_deinit(), KAVIO_OK);
}

}  // namespace
}  // namespace plugin_host
