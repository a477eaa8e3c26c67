/*
 * Turns C++ strings and vectors into the plain pointer records of the C interface, runs the call,
 * and copies what comes back into C++ objects before releasing the library's buffers. The free
 * functions take a handle and keep no ownership of it. Handles opened through the fixture are
 * remembered when creation succeeds and destroyed in TearDown, ahead of the base session's own
 * teardown. A typical test loads a model with a projector, renders messages to a prompt, and
 * passes that prompt to a generation.
 */
#include "vlm_session.hpp"

#include <mutex>
#include <set>

namespace llama_e2e {

// The returned record holds raw pointers, so both paths are stored in a set that lives for the
// whole process. Set nodes do not move on later insertions, and inserting a path a second time
// yields the string already stored, so earlier records stay valid.
kavio_VlmCreateInput vlm_input(const std::string& model_path, const std::string& mmproj_path,
                               int32_t n_ctx) {
    static std::mutex mutex;
    // Held by pointer and not deleted, so the strings also outlive static destruction at exit.
    static std::set<std::string>* paths = new std::set<std::string>;
    std::lock_guard<std::mutex> lock(mutex);
    kavio_VlmCreateInput input{};
    input.model_path = paths->insert(model_path).first->c_str();
    input.mmproj_path = paths->insert(mmproj_path).first->c_str();
    input.plugin_id = kPluginId;
    input.n_ctx = n_ctx;
    return input;
}

VlmGeneration vlm_generate(kavio_VLM* handle, const VlmRequest& request) {
    // These arrays borrow the characters of the request's strings; the request must stay unchanged
    // until the generation returns.
    std::vector<const char*> stops, images, audio;
    for (const std::string& stop : request.stops) stops.push_back(stop.c_str());
    for (const std::string& path : request.images) images.push_back(path.c_str());
    for (const std::string& path : request.audio) audio.push_back(path.c_str());
    kavio_GenerationConfig config{};
    config.max_tokens = request.max_tokens;
    config.stop_sequences = stops.empty() ? nullptr : stops.data();
    config.stop_count = static_cast<int32_t>(stops.size());
    config.n_past = request.n_past;
    config.image_paths = images.empty() ? nullptr : images.data();
    config.image_count = static_cast<int32_t>(images.size());
    config.audio_paths = audio.empty() ? nullptr : audio.data();
    config.audio_count = static_cast<int32_t>(audio.size());
    config.sampler = request.sampler;

    VlmGeneration result;
    // The stream state points into result and request, both of which outlive the synchronous use
    // below.
    StreamState stream{&result.pieces, request.refuse_piece, &request.on_piece};
    kavio_VlmGenerateInput input{};
    input.prompt = request.prompt.c_str();
    input.config = request.no_config ? nullptr : &config;
    input.on_token = request.stream ? collect_piece : nullptr;
    input.user_data = request.stream ? &stream : nullptr;
    result.status = kavio_vlm_generate(handle, &input, &result.output);
    // The text is copied before it is freed, and a null text leaves the string empty. The pointer
    // is then cleared so the returned record does not carry a dangling one.
    if (result.output.text != nullptr) result.text = result.output.text;
    if (result.output.finish_reason != nullptr) result.finish = result.output.finish_reason;
    kavio_free(result.output.text);
    result.output.text = nullptr;
    return result;
}

std::pair<int32_t, std::string> render(kavio_VLM* handle, const std::vector<Message>& messages,
                                       const char* tools, bool grounding) {
    std::vector<std::vector<kavio_VlmContentPart>> parts;
    std::vector<kavio_VlmChatMessage> records;
    parts.reserve(messages.size());
    for (const Message& message : messages) {
        // The record made below points into this inner vector's buffer, so its parts are all added
        // first and the vectors stay alive until the template call is done.
        parts.emplace_back();
        for (const Part& part : message.parts) parts.back().push_back({part.type, part.value});
        records.push_back({message.role, parts.back().empty() ? nullptr : parts.back().data(),
                           static_cast<int64_t>(parts.back().size())});
    }
    kavio_VlmApplyChatTemplateInput input{};
    input.messages = records.empty() ? nullptr : records.data();
    input.message_count = static_cast<int32_t>(records.size());
    input.tools = tools;
    input.grounding = grounding;
    kavio_VlmApplyChatTemplateOutput output{};
    const int32_t status = kavio_vlm_apply_chat_template(handle, &input, &output);
    std::string prompt = output.prompt != nullptr ? output.prompt : "";
    kavio_free(output.prompt);
    return {status, prompt};
}

void VlmSession::TearDown() {
    // Handles go before the base teardown runs; a failed destroy is reported without stopping the
    // loop.
    for (kavio_VLM* handle : vlm_handles_) EXPECT_EQ(kavio_vlm_destroy(handle), KAVIO_OK);
    vlm_handles_.clear();
    PluginSession::TearDown();
}

int32_t VlmSession::create_vlm(const kavio_VlmCreateInput& input, kavio_VLM** handle) {
    const int32_t status = kavio_vlm_create(&input, handle);
    // Only successful creations are tracked. A test that destroys such a handle itself would have
    // it destroyed again in TearDown.
    if (status == KAVIO_OK) vlm_handles_.push_back(*handle);
    return status;
}

kavio_VLM* VlmSession::load_vlm(const std::string& projector, int32_t n_ctx) {
    kavio_VLM* handle = nullptr;
    const int32_t status = create_vlm(vlm_input(fixture("oracle.gguf"), fixture(projector), n_ctx), &handle);
    // A non-fatal check, since the function must return a value: the test goes on after a failed
    // load, so callers have to expect a null handle.
    EXPECT_EQ(status, KAVIO_OK) << projector << "\n" << captured_text();
    return handle;
}

std::string VlmSession::media(const std::string& name) { return temp_path(name); }

}  // namespace llama_e2e
