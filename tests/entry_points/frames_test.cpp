// The call frames around the model entry points: plugin lookup on create,
// backend failures passed through, exceptions mapped to codes and texts, and
// the caller's records handed to the backend as they are.
#include <ostream>
#include <string>
#include <tuple>

#include "entry_fixture.hpp"

namespace kavio_test {
namespace {

// Creates a handle of one kind on a plugin; the handle lands in *out.
struct CreateRoute {
    // Serves as the test name suffix and as the first half of the expected error prefix.
    const char* kind;
    // Handles travel as void* so that one test body can serve the three handle types.
    int (*create)(const char* plugin, void** out);
    int (*destroy)(void* handle);
};

// GoogleTest finds this overload by argument lookup and prints the short name instead of the raw
// bytes of the struct.
void PrintTo(const CreateRoute& r, std::ostream* os) { *os << r.kind; }

// Each row wraps the typed create and destroy functions of one kind. The plugin id is the only
// thing a test varies; the rest of the input comes from the fixture's valid record.
const CreateRoute kCreateRoutes[] = {
    {"llm",
     [](const char* plugin, void** out) {
         const kavio_LlmCreateInput in = llm_create_input(plugin);
         return kavio_llm_create(&in, reinterpret_cast<kavio_LLM**>(out));
     },
     [](void* h) { return kavio_llm_destroy(static_cast<kavio_LLM*>(h)); }},
    {"vlm",
     [](const char* plugin, void** out) {
         const kavio_VlmCreateInput in = vlm_create_input(plugin);
         return kavio_vlm_create(&in, reinterpret_cast<kavio_VLM**>(out));
     },
     [](void* h) { return kavio_vlm_destroy(static_cast<kavio_VLM*>(h)); }},
    {"embedding",
     [](const char* plugin, void** out) {
         const kavio_EmbeddingCreateInput in = embedding_create_input(plugin);
         return kavio_embedding_create(&in, reinterpret_cast<kavio_Embedding**>(out));
     },
     [](void* h) { return kavio_embedding_destroy(static_cast<kavio_Embedding*>(h)); }},
};

// A non-null value that is never dereferenced. A failing create must overwrite it with null, so a
// handle left untouched shows up in the comparison.
void* const kSentinel = reinterpret_cast<void*>(std::uintptr_t{0x5});

class CreateFrames : public EntryPointTest, public ::testing::WithParamInterface<CreateRoute> {
protected:
    // For the kind "vlm" this gives "vlm.create", the prefix the runtime puts before its error
    // texts.
    std::string frame() const { return std::string(GetParam().kind) + ".create"; }
};

TEST_P(CreateFrames, UnknownPluginIsInvalidPlugin) {
    void* handle = kSentinel;
    EXPECT_EQ(GetParam().create("nobody", &handle), KAVIO_ERROR_INVALID_PLUGIN);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(last_error(), frame() + ": no plugin with this id is registered");
}

TEST_P(CreateFrames, PluginIdsAreCaseSensitive) {
    void* handle = kSentinel;
    EXPECT_EQ(GetParam().create("Scripted", &handle), KAVIO_ERROR_INVALID_PLUGIN);
    EXPECT_EQ(handle, nullptr);
}

// The plugin is registered but offers no table for the kind, so the code and the text differ from
// those for an unknown id.
TEST_P(CreateFrames, PluginWithoutTheKindIsNotSupported) {
    void* handle = kSentinel;
    EXPECT_EQ(GetParam().create(kEmptyPlugin, &handle), KAVIO_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(last_error(), frame() + ": plugin 'empty' does not implement this model kind");
}

TEST_P(CreateFrames, BackendCreateFailureReturnsItsCodeAndDeletesTheBackend) {
    script().create_status = KAVIO_ERROR_FILE_NOT_FOUND;
    // An older text is planted first, so the comparison below also proves that the failure
    // replaced it.
    plant_last_error();
    void* handle = kSentinel;
    EXPECT_EQ(GetParam().create(kScriptedPlugin, &handle), KAVIO_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(last_error(), status_text(frame(), KAVIO_ERROR_FILE_NOT_FOUND));
    // The backend object exists before its create step runs, so a failed create still has to
    // delete it: one made, one deleted.
    EXPECT_EQ(backends_created(), 1);
    EXPECT_EQ(backends_destroyed(), 1);
}

TEST_P(CreateFrames, SuccessIssuesAHandleAndDestroyDeletesTheBackend) {
    // With a text already in place, the empty last error below shows that success clears it.
    plant_last_error();
    void* handle = nullptr;
    // The handle is made without the fixture's open functions, so TearDown does not know it and
    // the test must destroy it itself. ASSERT stops here if there is no handle to work with.
    ASSERT_EQ(GetParam().create(kScriptedPlugin, &handle), KAVIO_OK);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(backends_destroyed(), 0);
    EXPECT_EQ(GetParam().destroy(handle), KAVIO_OK);
    EXPECT_EQ(backends_destroyed(), 1);
}

// Uses the raw-table plugin because its exceptions reach the runtime. The count of 0 at the end
// shows that the plugin's table is released on the exception path too.
TEST_P(CreateFrames, ExceptionInCreateIsModelLoadAndReleasesTheTable) {
    script().fault = Fault::runtime_error;
    void* handle = kSentinel;
    EXPECT_EQ(GetParam().create(kRawTablePlugin, &handle), KAVIO_ERROR_MODEL_LOAD);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(last_error(), frame() + ": boom");
    EXPECT_EQ(raw_tables_alive(), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, CreateFrames, ::testing::ValuesIn(kCreateRoutes),
                         [](const auto& info) { return std::string(info.param.kind); });

// One operation on a live handle of the raw-table plugin, whose slots let
// exceptions through to the runtime's frame.
struct RawOperation {
    const char* frame;
    // The code expected for a standard or non-standard exception. An allocation failure does not
    // use it, as that has a code of its own for all the operations.
    int fallback;
    // Opens its own handle and arms the fault only afterwards; armed earlier, the fault would
    // already strike in create and the operation would never be reached.
    int (*run)(EntryPointTest& test, Fault fault);
};

void PrintTo(const RawOperation& op, std::ostream* os) { *os << op.frame; }

const RawOperation kRawOperations[] = {
    {"llm.generate", KAVIO_ERROR_UNKNOWN,
     [](EntryPointTest& test, Fault fault) {
         kavio_LLM* h = test.open_llm(kRawTablePlugin);
         script().fault = fault;
         kavio_LlmGenerateInput in{};
         in.prompt = "Hi";
         kavio_LlmGenerateOutput out{};
         const int status = kavio_llm_generate(h, &in, &out);
         // The record starts zeroed, so this checks that the failing call left nothing behind in
         // it.
         EXPECT_TRUE(all_zero(out));
         return status;
     }},
    {"llm.reset", KAVIO_ERROR_UNKNOWN,
     [](EntryPointTest& test, Fault fault) {
         kavio_LLM* h = test.open_llm(kRawTablePlugin);
         script().fault = fault;
         return kavio_llm_reset(h);
     }},
    {"vlm.generate", KAVIO_ERROR_UNKNOWN,
     [](EntryPointTest& test, Fault fault) {
         kavio_VLM* h = test.open_vlm(kRawTablePlugin);
         script().fault = fault;
         kavio_VlmGenerateInput in{};
         in.prompt = "Hi";
         kavio_VlmGenerateOutput out{};
         return kavio_vlm_generate(h, &in, &out);
     }},
    {"embedding.encode", KAVIO_ERROR_EMBEDDING,
     [](EntryPointTest& test, Fault fault) {
         kavio_Embedding* h = test.open_embedding(kRawTablePlugin);
         script().fault = fault;
         const int64_t ids[1] = {3};
         kavio_EmbeddingEncodeInput in{};
         in.input_ids = ids;
         // One id makes a 1 by 1 batch. The mask stays null, which encode accepts.
         in.batch_size = 1;
         in.seq_len = 1;
         kavio_EmbeddingEncodeOutput out{};
         return kavio_embedding_encode(h, &in, &out);
     }},
    {"embedding.rerank", KAVIO_ERROR_EMBEDDING,
     [](EntryPointTest& test, Fault fault) {
         kavio_Embedding* h = test.open_embedding(kRawTablePlugin);
         script().fault = fault;
         const char* docs[1] = {"doc"};
         kavio_EmbeddingRerankInput in{"query", docs, 1};
         kavio_EmbeddingRerankOutput out{};
         return kavio_embedding_rerank(h, &in, &out);
     }},
};

struct Escape {
    Fault fault;
    const char* name;
};

void PrintTo(const Escape& e, std::ostream* os) { *os << e.name; }

const Escape kEscapes[] = {
    {Fault::runtime_error, "StdException"},
    {Fault::bad_alloc, "BadAlloc"},
    {Fault::non_standard, "NonStandard"},
};

// Combine pairs each operation with each exception: 5 operations and 3 exceptions give 15 tests.
class ExceptionFrames : public EntryPointTest,
                        public ::testing::WithParamInterface<std::tuple<RawOperation, Escape>> {};

TEST_P(ExceptionFrames, EscapingExceptionBecomesCodeAndText) {
    const RawOperation& op = std::get<0>(GetParam());
    const Fault fault = std::get<1>(GetParam()).fault;
    const std::string frame = op.frame;

    // The fixture is passed along so that the operation can open a handle that TearDown will
    // destroy.
    const int status = op.run(*this, fault);

    switch (fault) {
        case Fault::runtime_error:
            EXPECT_EQ(status, op.fallback);
            EXPECT_EQ(last_error(), frame + ": boom");
            break;
        case Fault::bad_alloc:
            EXPECT_EQ(status, KAVIO_ERROR_OUT_OF_MEMORY);
            EXPECT_EQ(last_error(), frame + ": out of memory");
            break;
        case Fault::non_standard:
            EXPECT_EQ(status, op.fallback);
            EXPECT_EQ(last_error(), frame + ": non-standard exception");
            break;
        // Not among the listed escapes; a row added with this value fails instead of passing
        // without any check.
        case Fault::none:
            FAIL();
    }
    // The next successful call clears the text.
    script().fault = Fault::none;
    // The handle is a new one on another plugin: the error text belongs to the calling thread, not
    // to the handle that failed. The fault has to be off by now, since opening a handle also runs
    // plugin code.
    EXPECT_EQ(kavio_llm_reset(open_llm()), KAVIO_OK);
    EXPECT_EQ(last_error(), "");
}

INSTANTIATE_TEST_SUITE_P(
    RawTables, ExceptionFrames,
    ::testing::Combine(::testing::ValuesIn(kRawOperations), ::testing::ValuesIn(kEscapes)),
    [](const auto& info) {
        std::string name = std::string(std::get<0>(info.param).frame) + "_" +
                           std::get<1>(info.param).name;
        // GoogleTest allows only letters, digits and underscores here, so "llm.generate" with
        // "BadAlloc" becomes "llm_generate_BadAlloc".
        for (char& ch : name) {
            if (ch == '.') ch = '_';
        }
        return name;
    });

// Exceptions thrown inside a plugin built on the export wrappers never reach
// the runtime's frame: the plugin answers with a bare code.
struct PluginEscape {
    const char* name;
    Fault fault;
    // The same code is expected from generate and encode. An escaped runtime_error in encode
    // therefore gives the unknown-error code here, whereas on a raw table the runtime's frame
    // turns it into the embedding code.
    int expected;
};

void PrintTo(const PluginEscape& e, std::ostream* os) { *os << e.name; }

class PluginExceptions : public EntryPointTest,
                         public ::testing::WithParamInterface<PluginEscape> {};

TEST_P(PluginExceptions, BecomeBareCodesAtTheTable) {
    // Both handles are opened while the script is still free of faults, because creation would be
    // hit as well.
    kavio_LLM* llm = open_llm();
    kavio_Embedding* embedding = open_embedding();
    script().fault = GetParam().fault;
    plant_last_error();

    kavio_LlmGenerateInput in{};
    in.prompt = "Hi";
    kavio_LlmGenerateOutput out{};
    EXPECT_EQ(kavio_llm_generate(llm, &in, &out), GetParam().expected);
    // The text is built from the status alone. The exception's own "boom" is lost inside the
    // plugin, and the planted text must be gone.
    EXPECT_EQ(last_error(), status_text("llm.generate", GetParam().expected));
    EXPECT_EQ(out.text, nullptr);

    const int64_t ids[1] = {3};
    kavio_EmbeddingEncodeInput encode_in{};
    encode_in.input_ids = ids;
    encode_in.batch_size = 1;
    encode_in.seq_len = 1;
    kavio_EmbeddingEncodeOutput encode_out{};
    // The fault is still armed from above, so one setting covers both model kinds.
    EXPECT_EQ(kavio_embedding_encode(embedding, &encode_in, &encode_out), GetParam().expected);
    EXPECT_EQ(last_error(), status_text("embedding.encode", GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    ExportWrappers, PluginExceptions,
    ::testing::Values(PluginEscape{"StdException", Fault::runtime_error, KAVIO_ERROR_UNKNOWN},
                      PluginEscape{"BadAlloc", Fault::bad_alloc, KAVIO_ERROR_OUT_OF_MEMORY},
                      PluginEscape{"NonStandard", Fault::non_standard, KAVIO_ERROR_UNKNOWN}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavio_test
