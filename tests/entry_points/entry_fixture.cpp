/*
 * Builds minimal valid create records, reads and plants error texts, and sets up and tears down
 * the state around a test. SetUp installs the plugins before a test opens handles, the open
 * functions note each handle they obtain, and TearDown destroys those handles. The script and the
 * last error are shared state outside the fixture object, so a test has to set them in the right
 * order.
 */
#include "entry_fixture.hpp"

namespace kavio_test {
namespace {

void quiet_log(kavio_LogLevel, const char*) {}

}  // namespace

kavio_LlmCreateInput llm_create_input(const char* plugin) {
    kavio_LlmCreateInput in{};
    in.model_path = "model.gguf";
    in.plugin_id = plugin;
    return in;
}

kavio_VlmCreateInput vlm_create_input(const char* plugin) {
    kavio_VlmCreateInput in{};
    in.model_path = "model.gguf";
    in.mmproj_path = "mmproj.gguf";
    in.plugin_id = plugin;
    return in;
}

kavio_EmbeddingCreateInput embedding_create_input(const char* plugin) {
    kavio_EmbeddingCreateInput in{};
    in.model_path = "embed.gguf";
    in.plugin_id = plugin;
    return in;
}

std::string last_error() { return kavio_last_error_message(); }

std::string status_text(const std::string& frame, int status) {
    return frame + ": " + kavio_get_error_message(status);
}

std::string plant_last_error() {
    // A null handle makes reset fail, which leaves "llm.reset: handle is NULL" as the text.
    kavio_llm_reset(nullptr);
    return last_error();
}

void EntryPointTest::SetUp() {
    kavio_set_log(&quiet_log);
    install_test_plugins();
    reset_script();
}

void EntryPointTest::TearDown() {
    script().rendezvous = nullptr;
    // The fault is disarmed before the handles are destroyed, so that cleanup does not run under a
    // test's scripted failure.
    script().fault = Fault::none;
    // Results are ignored because a test may have destroyed a handle itself; the second destroy is
    // then merely rejected as stale.
    for (kavio_LLM* h : llms_) kavio_llm_destroy(h);
    for (kavio_VLM* h : vlms_) kavio_vlm_destroy(h);
    for (kavio_Embedding* h : embeddings_) kavio_embedding_destroy(h);
}

kavio_LLM* EntryPointTest::open_llm(const char* plugin) {
    const kavio_LlmCreateInput in = llm_create_input(plugin);
    kavio_LLM* handle = nullptr;
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // On failure the caller may receive null.
    EXPECT_EQ(kavio_llm_create(&in, &handle), KAVIO_OK) << last_error();
    if (handle != nullptr) llms_.push_back(handle);
    return handle;
}

kavio_VLM* EntryPointTest::open_vlm(const char* plugin) {
    const kavio_VlmCreateInput in = vlm_create_input(plugin);
    kavio_VLM* handle = nullptr;
    EXPECT_EQ(kavio_vlm_create(&in, &handle), KAVIO_OK) << last_error();
    if (handle != nullptr) vlms_.push_back(handle);
    return handle;
}

kavio_Embedding* EntryPointTest::open_embedding(const char* plugin) {
    const kavio_EmbeddingCreateInput in = embedding_create_input(plugin);
    kavio_Embedding* handle = nullptr;
    EXPECT_EQ(kavio_embedding_create(&in, &handle), KAVIO_OK) << last_error();
    if (handle != nullptr) embeddings_.push_back(handle);
    return handle;
}

}  // namespace kavio_test
