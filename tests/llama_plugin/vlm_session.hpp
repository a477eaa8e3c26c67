// VLM handles on the oracle language model and the fixture projectors, with
// helpers to render typed messages and to run generations through the C
// interface.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "plugin_session.hpp"

namespace llama_e2e {

// A create record for the oracle language model with a fixture projector
// ("mmproj_vision.gguf", ...) on the CPU. Paths are copied.
kavio_VlmCreateInput vlm_input(const std::string& model_path, const std::string& mmproj_path,
                               int32_t n_ctx = 0);

struct VlmRequest {
    std::string prompt;
    std::vector<std::string> images;
    std::vector<std::string> audio;
    int32_t max_tokens = 0;
    std::vector<std::string> stops;
    int32_t n_past = 0;
    bool stream = false;
    int refuse_piece = -1;  // with stream: the callback answers false on this piece
    bool no_config = false; // send a NULL config
    const kavio_SamplerConfig* sampler = nullptr;
    // With stream: called with each piece's index once it is collected.
    std::function<void(size_t)> on_piece;
};

struct VlmGeneration {
    int32_t status = KAVIO_ERROR_UNKNOWN;
    std::string text;
    std::string finish;
    std::vector<std::string> pieces;
    kavio_VlmGenerateOutput output{};  // text already released
};

VlmGeneration vlm_generate(kavio_VLM* handle, const VlmRequest& request);

// One message part; type NULL stays NULL.
struct Part {
    const char* type;
    const char* value = nullptr;
};
struct Message {
    const char* role;
    std::vector<Part> parts;
};

// Renders the messages through kavio_vlm_apply_chat_template; status and prompt.
std::pair<int32_t, std::string> render(kavio_VLM* handle, const std::vector<Message>& messages,
                                       const char* tools = nullptr, bool grounding = false);

class VlmSession : public PluginSession {
protected:
    void TearDown() override;

    // The oracle model with the named projector; fails the test when it does not load.
    kavio_VLM* load_vlm(const std::string& projector, int32_t n_ctx = 0);
    int32_t create_vlm(const kavio_VlmCreateInput& input, kavio_VLM** handle);
    // A media file under the test's temporary directory.
    std::string media(const std::string& name);

private:
    std::vector<kavio_VLM*> vlm_handles_;
};

}  // namespace llama_e2e
