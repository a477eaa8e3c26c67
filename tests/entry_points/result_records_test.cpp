// Result records: refused when missing, preset before the handle is even
// looked at, and for statistics the process's resident size filled in by the
// runtime whatever the backend did.
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <tuple>

#include "entry_fixture.hpp"

namespace kavio_test {
namespace {

// Takes the name by value and edits that copy, turning "vlm.generate" into "vlm_generate" so that
// GoogleTest accepts it as a test name.
std::string underscored(std::string name) {
    for (char& ch : name) {
        if (ch == '.') ch = '_';
    }
    return name;
}

// --- A missing result record ---------------------------------------------------

struct NullRecordCall {
    // One row per getter. Handles travel as void* so that three handle types fit in one table,
    // which means open and call in a row must be of the same model kind: call casts the pointer
    // back without any check.
    const char* frame;
    void* (*open)(EntryPointTest& test);
    int (*call)(void* handle);  // with a NULL result record
};

void PrintTo(const NullRecordCall& c, std::ostream* os) { *os << c.frame; }

// These wrappers exist because a function returning a typed handle cannot be stored in a pointer
// to a function returning void*; the conversion has to happen inside a function.
void* open_llm_handle(EntryPointTest& t) { return t.open_llm(); }
void* open_vlm_handle(EntryPointTest& t) { return t.open_vlm(); }
void* open_embedding_handle(EntryPointTest& t) { return t.open_embedding(); }

const NullRecordCall kNullRecordCalls[] = {
    {"llm.get_model_info", &open_llm_handle,
     [](void* h) { return kavio_llm_get_model_info(static_cast<kavio_LLM*>(h), nullptr); }},
    {"llm.get_runtime_stats", &open_llm_handle,
     [](void* h) { return kavio_llm_get_runtime_stats(static_cast<kavio_LLM*>(h), nullptr); }},
    {"vlm.get_capabilities", &open_vlm_handle,
     [](void* h) { return kavio_vlm_get_capabilities(static_cast<kavio_VLM*>(h), nullptr); }},
    {"vlm.get_runtime_stats", &open_vlm_handle,
     [](void* h) { return kavio_vlm_get_runtime_stats(static_cast<kavio_VLM*>(h), nullptr); }},
    {"embedding.get_runtime_stats", &open_embedding_handle,
     [](void* h) {
         return kavio_embedding_get_runtime_stats(static_cast<kavio_Embedding*>(h), nullptr);
     }},
};

class NullResultRecord : public EntryPointTest,
                         public ::testing::WithParamInterface<NullRecordCall> {};

TEST_P(NullResultRecord, IsRefusedBeforeTheBackend) {
    // The handle is opened first, since opening one may itself add to the call log or change the
    // last error. Both baselines below are taken after it.
    void* handle = GetParam().open(*this);
    const std::string planted = plant_last_error();
    const std::size_t calls_before = recorded_calls().size();
    EXPECT_EQ(GetParam().call(handle), KAVIO_ERROR_INVALID_ARGUMENT);
    // An unchanged count shows that the refusal happened before the backend was called.
    EXPECT_EQ(recorded_calls().size(), calls_before);
    EXPECT_NE(last_error(), planted);
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // the message begins with the frame name, as in "llm.get_model_info: ".
    EXPECT_EQ(last_error().rfind(std::string(GetParam().frame) + ": ", 0), 0u) << last_error();
}

INSTANTIATE_TEST_SUITE_P(Getters, NullResultRecord, ::testing::ValuesIn(kNullRecordCalls),
                         [](const auto& info) { return underscored(info.param.frame); });

// --- Presets written before the handle check --------------------------------------

struct PresetCall {
    // The function makes one call with a null handle and returns true only if the status is the
    // expected one and the result record holds its presets.
    const char* frame;
    bool (*called_with_null_handle_presets)();  // calls with a NULL handle
};

void PrintTo(const PresetCall& c, std::ostream* os) { *os << c.frame; }

template <typename Record>
Record filled() {
    Record r;
    // Dirties every byte, so that a field the runtime does not write stands out: it is then
    // neither zero, nor null, nor -1. This works for plain C records only.
    std::memset(&r, 0xAB, sizeof(r));
    return r;
}

template <typename Stats>
bool stats_preset(const Stats& s) {
    // A size of -1 means that no value was reported. The resident size starts at 0 instead, and
    // stays there in these calls because they end at the handle check.
    return s.model_bytes == -1 && s.context_bytes == -1 && s.spare_metric == -1 &&
           s.resident_bytes == 0 && s.device == nullptr;
}

// Each row passes a usable input and output record, leaving the null handle as the only reason for
// a refusal. The record starts out dirty, so the expected values can only come from the call.
const PresetCall kPresetCalls[] = {
    {"llm.generate",
     [] {
         const kavio_LlmGenerateInput in{"Hi", nullptr, nullptr, nullptr, nullptr, 0};
         auto out = filled<kavio_LlmGenerateOutput>();
         return kavio_llm_generate(nullptr, &in, &out) == KAVIO_ERROR_NOT_INITIALIZED &&
                all_zero(out);
     }},
    {"llm.apply_chat_template",
     [] {
         const kavio_LlmApplyChatTemplateInput in{};
         auto out = filled<kavio_LlmApplyChatTemplateOutput>();
         // Only the prompt pointer is checked here. A leftover pattern in it would look like a
         // buffer for the caller to free.
         return kavio_llm_apply_chat_template(nullptr, &in, &out) == KAVIO_ERROR_NOT_INITIALIZED &&
                out.prompt == nullptr;
     }},
    {"llm.load_kv_cache",
     [] {
         const kavio_KvCacheLoadInput in{"state.bin"};
         auto out = filled<kavio_KvCacheLoadOutput>();
         return kavio_llm_load_kv_cache(nullptr, &in, &out) == KAVIO_ERROR_NOT_INITIALIZED &&
                out.reserved == 0;
     }},
    {"llm.save_kv_cache",
     [] {
         const kavio_KvCacheSaveInput in{"state.bin"};
         auto out = filled<kavio_KvCacheSaveOutput>();
         return kavio_llm_save_kv_cache(nullptr, &in, &out) == KAVIO_ERROR_NOT_INITIALIZED &&
                out.reserved == 0;
     }},
    {"llm.get_model_info",
     [] {
         auto info = filled<kavio_LlmModelInfo>();
         return kavio_llm_get_model_info(nullptr, &info) == KAVIO_ERROR_NOT_INITIALIZED &&
                all_zero(info);
     }},
    {"llm.get_runtime_stats",
     [] {
         auto stats = filled<kavio_LlmRuntimeStats>();
         return kavio_llm_get_runtime_stats(nullptr, &stats) == KAVIO_ERROR_NOT_INITIALIZED &&
                stats_preset(stats);
     }},
    {"vlm.generate",
     [] {
         const kavio_VlmGenerateInput in{"Hi", nullptr, nullptr, nullptr};
         auto out = filled<kavio_VlmGenerateOutput>();
         return kavio_vlm_generate(nullptr, &in, &out) == KAVIO_ERROR_NOT_INITIALIZED &&
                all_zero(out);
     }},
    {"vlm.apply_chat_template",
     [] {
         const kavio_VlmApplyChatTemplateInput in{};
         auto out = filled<kavio_VlmApplyChatTemplateOutput>();
         return kavio_vlm_apply_chat_template(nullptr, &in, &out) == KAVIO_ERROR_NOT_INITIALIZED &&
                out.prompt == nullptr;
     }},
    {"vlm.get_capabilities",
     [] {
         // Set to true by hand instead of with the byte pattern, because reading a bool that holds
         // such a byte is undefined behaviour. Starting from true still shows that both flags were
         // cleared.
         kavio_VlmCapabilities caps{true, true};
         return kavio_vlm_get_capabilities(nullptr, &caps) == KAVIO_ERROR_NOT_INITIALIZED &&
                !caps.supports_vision && !caps.supports_audio;
     }},
    {"vlm.get_runtime_stats",
     [] {
         auto stats = filled<kavio_VlmRuntimeStats>();
         return kavio_vlm_get_runtime_stats(nullptr, &stats) == KAVIO_ERROR_NOT_INITIALIZED &&
                stats_preset(stats);
     }},
    {"embedding.encode",
     [] {
         const int64_t ids[1] = {3};
         kavio_EmbeddingEncodeInput in{};
         in.input_ids = ids;
         // One row of one id, in agreement with the array above.
         in.batch_size = 1;
         in.seq_len = 1;
         auto out = filled<kavio_EmbeddingEncodeOutput>();
         return kavio_embedding_encode(nullptr, &in, &out) == KAVIO_ERROR_NOT_INITIALIZED &&
                all_zero(out);
     }},
    {"embedding.rerank",
     [] {
         const char* docs[1] = {"doc"};
         const kavio_EmbeddingRerankInput in{"query", docs, 1};
         auto out = filled<kavio_EmbeddingRerankOutput>();
         return kavio_embedding_rerank(nullptr, &in, &out) == KAVIO_ERROR_NOT_INITIALIZED &&
                out.scores == nullptr && out.score_count == 0;
     }},
    {"embedding.get_runtime_stats",
     [] {
         auto stats = filled<kavio_EmbeddingRuntimeStats>();
         // Spelled out field by field because this record has no spare_metric, which stats_preset
         // would need in order to compile.
         return kavio_embedding_get_runtime_stats(nullptr, &stats) == KAVIO_ERROR_NOT_INITIALIZED &&
                stats.model_bytes == -1 && stats.context_bytes == -1 && stats.resident_bytes == 0 &&
                stats.device == nullptr;
     }},
};

class ResultPresets : public EntryPointTest, public ::testing::WithParamInterface<PresetCall> {};

TEST_P(ResultPresets, AreWrittenBeforeTheHandleIsChecked) {
    // A false result covers both a wrong status and a missing preset; the row's lambda shows which
    // conditions are joined.
    EXPECT_TRUE(GetParam().called_with_null_handle_presets());
    // The whole message is compared, for example "llm.generate: handle is NULL", so it must carry
    // the name of the operation that was called.
    EXPECT_EQ(last_error(), std::string(GetParam().frame) + ": handle is NULL");
}

INSTANTIATE_TEST_SUITE_P(EveryResultRecord, ResultPresets, ::testing::ValuesIn(kPresetCalls),
                         [](const auto& info) { return underscored(info.param.frame); });

// --- Statistics ----------------------------------------------------------------------

enum class StatsBackend { keeps_default, fills_record, fails };

// A common shape for the three statistics records, which lets one test body check all model kinds.
struct StatsView {
    int status;
    std::int64_t model_bytes;
    std::int64_t context_bytes;
    std::int64_t spare_metric;  // -1 where the record has none
    std::int64_t resident_bytes;
    const char* device;
};

// The read function opens a handle, asks for its statistics and copies the result into the common
// view. The script must therefore be set before it is called.
struct StatsRoute {
    const char* kind;
    StatsView (*read)(EntryPointTest& test);
};

void PrintTo(const StatsRoute& r, std::ostream* os) { *os << r.kind; }

const StatsRoute kStatsRoutes[] = {
    {"llm",
     [](EntryPointTest& t) {
         // Starts at zero, so a -1 seen by the test was written during the call and is not left
         // over from this initialisation.
         kavio_LlmRuntimeStats s{};
         const int status = kavio_llm_get_runtime_stats(t.open_llm(), &s);
         return StatsView{status, s.model_bytes, s.context_bytes, s.spare_metric, s.resident_bytes,
                          s.device};
     }},
    {"vlm",
     [](EntryPointTest& t) {
         kavio_VlmRuntimeStats s{};
         const int status = kavio_vlm_get_runtime_stats(t.open_vlm(), &s);
         return StatsView{status, s.model_bytes, s.context_bytes, s.spare_metric, s.resident_bytes,
                          s.device};
     }},
    {"embedding",
     [](EntryPointTest& t) {
         kavio_EmbeddingRuntimeStats s{};
         const int status = kavio_embedding_get_runtime_stats(t.open_embedding(), &s);
         // This record lacks spare_metric; the fixed -1 lets the shared check hold for it as well.
         return StatsView{status, s.model_bytes, s.context_bytes, -1, s.resident_bytes, s.device};
     }},
};

const char* const kStatsBackendNames[] = {"BackendKeepsDefault", "BackendFillsRecord",
                                          "BackendFails"};

class RuntimeStats
    : public EntryPointTest,
      public ::testing::WithParamInterface<std::tuple<StatsRoute, StatsBackend>> {};

TEST_P(RuntimeStats, ResidentSizeComesFromTheRuntimeWhateverTheBackendDid) {
    const StatsBackend backend = std::get<1>(GetParam());
    // Has to be settled before the read below, which both opens the handle and makes the call.
    script().keep_defaults = backend == StatsBackend::keeps_default;
    // Only ordinary operations use this status. Creation has its own, so the handle still opens.
    if (backend == StatsBackend::fails) script().status = KAVIO_ERROR_GENERATION;

    const StatsView stats = std::get<0>(GetParam()).read(*this);

    const long page = sysconf(_SC_PAGESIZE);
    EXPECT_GT(stats.resident_bytes, 0);
    // Resident memory is counted in whole pages, so a true size divides evenly. The scripted
    // backend writes 7 when it fills the record, which on 4096-byte pages leaves a remainder of 7
    // and would be caught here.
    EXPECT_EQ(stats.resident_bytes % page, 0);
    // The scripted backend does not write this field even when it fills the record, so the preset
    // must survive in all three cases.
    EXPECT_EQ(stats.spare_metric, -1);
    const std::string frame = std::string(std::get<0>(GetParam()).kind) + ".get_runtime_stats";
    // Success must leave an empty message; any other status must leave the text for that status
    // under the operation's name.
    EXPECT_EQ(last_error(), stats.status == KAVIO_OK ? "" : status_text(frame, stats.status));
    switch (backend) {
        case StatsBackend::keeps_default:
            // The interface default reports the request as unsupported, and the presets remain in
            // the other fields.
            EXPECT_EQ(stats.status, KAVIO_ERROR_PARAMETER_NOT_SUPPORTED);
            EXPECT_EQ(stats.model_bytes, -1);
            EXPECT_EQ(stats.context_bytes, -1);
            EXPECT_EQ(stats.device, nullptr);
            break;
        case StatsBackend::fills_record:
            EXPECT_EQ(stats.status, KAVIO_OK);
            // These numbers and the device name are the ones fill_stats writes, and they must stay
            // in step with it.
            EXPECT_EQ(stats.model_bytes, 4096);
            EXPECT_EQ(stats.context_bytes, 512);
            EXPECT_STREQ(stats.device, "scripted-device");
            break;
        case StatsBackend::fails:
            EXPECT_EQ(stats.status, KAVIO_ERROR_GENERATION);
            // The scripted backend fills the record only on success, so a failure leaves the
            // presets visible to the caller.
            EXPECT_EQ(stats.model_bytes, -1);
            EXPECT_EQ(stats.context_bytes, -1);
            EXPECT_EQ(stats.device, nullptr);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, RuntimeStats,
    ::testing::Combine(::testing::ValuesIn(kStatsRoutes),
                       ::testing::Values(StatsBackend::keeps_default, StatsBackend::fills_record,
                                         StatsBackend::fails)),
    [](const auto& info) {
        // Joins the kind and the behaviour, as in "llm_BackendFails" for the value with index 2.
        return std::string(std::get<0>(info.param).kind) + "_" +
               kStatsBackendNames[static_cast<int>(std::get<1>(info.param))];
    });

// --- Other operations a backend may leave at the interface default ------------------

class BackendDefaults : public EntryPointTest {};

TEST_F(BackendDefaults, ModelInfoIsParameterNotSupportedWithZeroedRecord) {
    script().keep_defaults = true;
    // Nonzero values in all four fields make it visible that the call cleared the record.
    kavio_LlmModelInfo info{7, 7, 7, 7};
    EXPECT_EQ(kavio_llm_get_model_info(open_llm(), &info), KAVIO_ERROR_PARAMETER_NOT_SUPPORTED);
    EXPECT_TRUE(all_zero(info));
    EXPECT_EQ(last_error(), status_text("llm.get_model_info", KAVIO_ERROR_PARAMETER_NOT_SUPPORTED));
}

// Unlike the other defaults tested here, this one is a success: a backend that says nothing about
// vision or audio counts as having neither. Both flags start as true to show that they were
// written.
TEST_F(BackendDefaults, CapabilitiesReadFalseAndSucceed) {
    script().keep_defaults = true;
    kavio_VlmCapabilities caps{true, true};
    EXPECT_EQ(kavio_vlm_get_capabilities(open_vlm(), &caps), KAVIO_OK);
    EXPECT_FALSE(caps.supports_vision);
    EXPECT_FALSE(caps.supports_audio);
}

TEST_F(BackendDefaults, RerankIsParameterNotSupportedWithEmptyResult) {
    script().keep_defaults = true;
    const char* docs[1] = {"doc"};
    const kavio_EmbeddingRerankInput in{"query", docs, 1};
    kavio_EmbeddingRerankOutput out{};
    // Planted so that the message check at the end cannot pass on an empty or older error.
    plant_last_error();
    EXPECT_EQ(kavio_embedding_rerank(open_embedding(), &in, &out),
              KAVIO_ERROR_PARAMETER_NOT_SUPPORTED);
    // A refused rerank must leave no buffer behind, so the caller has nothing to free.
    EXPECT_EQ(out.scores, nullptr);
    EXPECT_EQ(out.score_count, 0);
    EXPECT_EQ(last_error(), status_text("embedding.rerank", KAVIO_ERROR_PARAMETER_NOT_SUPPORTED));
}

}  // namespace
}  // namespace kavio_test
