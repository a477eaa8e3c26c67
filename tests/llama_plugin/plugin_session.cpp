/*
 * Runs fixture models through the C interface and turns the raw results into values that tests can
 * compare. SetUp starts the log capture and then the runtime; create() and load() record the
 * handles they open, and TearDown destroys those before it stops the runtime. generate() builds
 * the C records for one request, gathers streamed pieces through collect_piece, and copies the
 * output before freeing it. The records borrow pointers from the request, so the request must
 * outlive the call.
 */
#include "plugin_session.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

namespace llama_e2e {
// The piece is stored before on_piece runs and before the answer is given, so a refused piece is
// still collected: refuse_piece 2 leaves three pieces. Indexes start at 0, so -1 never matches.
bool collect_piece(const char* piece, void* user_data) {
    auto* state = static_cast<StreamState*>(user_data);
    state->pieces->emplace_back(piece);
    if (state->on_piece != nullptr && *state->on_piece) (*state->on_piece)(state->pieces->size() - 1);
    return static_cast<int>(state->pieces->size()) - 1 != state->refuse_piece;
}

std::string fixture(const std::string& name) { return std::string(KAVIO_FIXTURE_DIR) + "/" + name; }

kavio_LlmCreateInput create_input(const std::string& model_path, int32_t n_ctx) {
    // The record points into a copy that lives as long as the process, so a
    // temporary path may be passed.
    static std::mutex mutex;
    // A std::set never moves its elements on insert, so pointers handed out earlier stay valid,
    // and a repeated path reuses its entry. The set is not deleted, so exit-time destructors
    // cannot invalidate them.
    static std::set<std::string>* paths = new std::set<std::string>;
    std::lock_guard<std::mutex> lock(mutex);
    kavio_LlmCreateInput input{};
    input.model_path = paths->insert(model_path).first->c_str();
    input.plugin_id = kPluginId;
    input.n_ctx = n_ctx;
    input.n_gpu_layers = 0;
    return input;
}

Generation generate(kavio_LLM* handle, const Request& request) {
    std::vector<const char*> stops;
    for (const std::string& stop : request.stops) stops.push_back(stop.c_str());
    kavio_GenerationConfig config{};
    config.max_tokens = request.max_tokens;
    config.stop_sequences = stops.empty() ? nullptr : stops.data();
    config.stop_count = static_cast<int32_t>(stops.size());
    config.n_past = request.n_past;
    config.n_keep = request.n_keep;
    config.sampler = request.sampler;

    Generation result;
    StreamState stream{&result.pieces, request.refuse_piece, &request.on_piece};
    kavio_LlmGenerateInput input{};
    // Tokens win over the prompt: when both are set, the prompt is not passed on.
    input.prompt = request.tokens.empty() ? request.prompt.c_str() : nullptr;
    input.tokens = request.tokens.empty() ? nullptr : request.tokens.data();
    input.token_count = static_cast<int32_t>(request.tokens.size());
    input.config = &config;
    input.on_token = request.stream ? collect_piece : nullptr;
    input.user_data = request.stream ? &stream : nullptr;

    result.status = kavio_llm_generate(handle, &input, &result.output);
    if (result.output.text != nullptr) result.text = result.output.text;
    if (result.output.finish_reason != nullptr) result.finish = result.output.finish_reason;
    // The text was copied above; clearing the pointer next keeps the returned record from
    // dangling.
    kavio_free(result.output.text);
    result.output.text = nullptr;
    return result;
}

std::vector<std::string> reuse_lines() {
    std::vector<std::string> found;
    for (const LogLine& line : lines_starting_with("llama_cpp: prefix cache reused ")) {
        found.push_back(line.message);
    }
    return found;
}

std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "kavio_llama_" + std::to_string(::getpid()) + "_" + name;
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

void PluginSession::SetUp() {
    // The plugin is found next to libkavio in the build tree.
    ::unsetenv("KAVIO_PLUGIN_PATH");
    start_log_capture();
    ASSERT_EQ(kavio_init(), KAVIO_OK) << kavio_last_error_message();
}

void PluginSession::TearDown() {
    for (kavio_LLM* handle : handles_) EXPECT_EQ(kavio_llm_destroy(handle), KAVIO_OK);
    handles_.clear();
    EXPECT_EQ(kavio_deinit(), KAVIO_OK);
}

int32_t PluginSession::create(const kavio_LlmCreateInput& input, kavio_LLM** handle) {
    const int32_t status = kavio_llm_create(&input, handle);
    // A failed create is not recorded, so TearDown never destroys a handle that was not made.
    if (status == KAVIO_OK) handles_.push_back(*handle);
    return status;
}

kavio_LLM* PluginSession::load(const std::string& fixture_name, int32_t n_ctx) {
    const std::string path = fixture(fixture_name);
    kavio_LLM* handle = nullptr;
    const int32_t status = create(create_input(path, n_ctx), &handle);
    // ASSERT cannot be used in a function that returns a value, so callers must check the handle
    // for null themselves.
    EXPECT_EQ(status, KAVIO_OK) << path << "\n" << captured_text();
    return handle;
}

}  // namespace llama_e2e
