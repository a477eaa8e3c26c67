// One generation on a leased handle, LLM or VLM, through the C interface only.
#include "generation.hpp"

#include <cstring>

#include "api_error.hpp"
#include "chat_tools.hpp"

namespace kavio_serve {

namespace {

// The records a generation call borrows, and the texts they point to.
struct Settings {
    // config points into this object and into the vectors below, so a Settings must be neither
    // copied nor moved once built: the copy's config would still point at the old sampler.
    kavio_SamplerConfig sampler{};
    kavio_GenerationConfig config{};
    std::vector<const char*> stops;
    std::vector<const char*> images;
    std::vector<const char*> audio;

    // Only pointers are taken from the request's and the media's strings, so both must stay alive
    // and unchanged until the generation call returns.
    Settings(const GenerationRequest& request, int32_t n_ctx, const MediaFiles* media) {
        sampler.temperature = request.temperature;
        sampler.top_p = request.top_p;
        sampler.presence_penalty = request.presence_penalty;
        sampler.frequency_penalty = request.frequency_penalty;
        sampler.seed = request.seed;
        sampler.json_mode = request.json_mode;
        sampler.json_schema = request.json_schema.empty() ? nullptr : request.json_schema.c_str();
        // Every vector here is filled completely before its data() is taken, because a later
        // push_back could move the array and leave config with a dangling pointer.
        for (const std::string& stop : request.stops) stops.push_back(stop.c_str());
        // Without a limit the answer may run to the end of the context.
        config.max_tokens = request.max_tokens > 0 ? request.max_tokens : n_ctx;
        config.stop_sequences = stops.empty() ? nullptr : stops.data();
        config.stop_count = static_cast<int32_t>(stops.size());
        config.sampler = &sampler;
        // Without media the paths stay null and the counts zero, from the value initialization of
        // config.
        if (media != nullptr && !media->paths().empty()) {
            for (const std::string& path : media->paths()) images.push_back(path.c_str());
            config.image_paths = images.data();
            config.image_count = static_cast<int32_t>(images.size());
        }
        if (media != nullptr && !media->audio_paths().empty()) {
            for (const std::string& path : media->audio_paths()) audio.push_back(path.c_str());
            config.audio_paths = audio.data();
            config.audio_count = static_cast<int32_t>(audio.size());
        }
    }
};

// Borrows the callback of run_generation's caller. It lives on the stack there, which is enough
// because pieces arrive only while the generate call runs.
struct CallbackState {
    const std::function<bool(const char*)>* on_piece;
};

// The C interface takes a plain function pointer and a void pointer, so the std::function travels
// through user_data. A false result asks the runtime to stop.
bool forward_piece(const char* piece, void* user_data) {
    auto* state = static_cast<CallbackState*>(user_data);
    return (*state->on_piece)(piece);
}

} // namespace

// Starts from the general translation of the status, blaming "messages" or "prompt", and returns
// it unchanged when the request brought no media. With media the HTTP status, param, type and code
// stay the same and only the message is rewritten.
ApiError generation_error(const char* call, int32_t status, const PreparedPrompt& prompt) {
    ApiError error = from_kavio(call, status, prompt.chat ? "messages" : "prompt");
    const MediaFiles& media = prompt.media;
    if (media.paths().empty() && media.audio_paths().empty()) return error;
    switch (status) {
    case KAVIO_ERROR_IMAGE_LOAD:
    case KAVIO_ERROR_UNSUPPORTED_IMAGE_FORMAT:
    case KAVIO_ERROR_AUDIO_LOAD:
    case KAVIO_ERROR_UNSUPPORTED_AUDIO_FORMAT:
        // The message is built anew from the status instead of from error.what(), so a path in the
        // runtime's own text cannot get through.
        return ApiError(error.status,
                        std::string(call) + " failed: " + kavio_get_error_message(status) +
                            ": an image or audio clip of the request could not be decoded",
                        error.param, error.type, error.code);
    default:
        return ApiError(error.status, media.scrubbed(error.what()), error.param, error.type, error.code);
    }
}

// A null or unlisted reason becomes "stop", so the result is never null. For example
// "context_length" gives "length" and "eos" gives "stop".
const char* protocol_finish_reason(const char* kavio_reason) {
    if (kavio_reason == nullptr) return "stop";
    if (std::strcmp(kavio_reason, "length") == 0 || std::strcmp(kavio_reason, "context_length") == 0) {
        return "length";
    }
    if (std::strcmp(kavio_reason, "tool_calls") == 0) return "tool_calls";
    return "stop"; // eos, stop_sequence, and a generation the server stopped
}

// A chat of one user turn "Hi" gives "user\nHi\n". After the answer "Yo", text_after stores
// "user\nHi\nassistant\nYo\n", and a next request that resends both turns starts with the same
// bytes. The two formats must change together, or routing loses its prefixes.
std::string routing_key(const GenerationRequest& request) {
    if (!request.chat) return request.prompt;
    std::string key;
    for (const ChatTurn& turn : request.messages) key += turn.role + "\n" + joined_text(turn) + "\n";
    return key;
}

// One MediaFiles collects the parts of all turns, so the byte limit applies to the request as a
// whole. If a later part is refused, the exception destroys media and with it the temporary files
// already written.
MediaFiles collect_media(const GenerationRequest& request, const ServerOptions& options, bool multimodal) {
    MediaFiles media(options.media_dir, options.max_media_bytes);
    for (size_t i = 0; i < request.messages.size(); ++i) {
        const ChatTurn& turn = request.messages[i];
        if ((turn.has_image || turn.has_audio) && !multimodal) {
            throw bad_field("messages[" + std::to_string(i) + "].content",
                            std::string("has ") + (turn.has_image ? "an image" : "audio") +
                                ", but the server runs without a projector (--mmproj)");
        }
        for (const MessagePart& part : turn.parts) {
            if (part.type == "image") media.add(part.value, part.where);
            if (part.type == "audio") media.add(part.value, part.where, MediaFiles::Kind::audio);
        }
    }
    return media;
}

// Takes over the media and with it the temporary files, which now last as long as the prepared
// prompt. It must therefore outlive the generation.
PreparedPrompt prepare_prompt(const GenerationRequest& request, MediaFiles media) {
    PreparedPrompt prepared;
    prepared.chat = request.chat;
    prepared.routing_key = routing_key(request);
    prepared.media = std::move(media);
    if (!request.chat) prepared.text = request.prompt;
    return prepared;
}

// One generation through the LLM or VLM entry point (the two records share
// their fields), streaming through state.
template <typename Input, typename Output, typename Handle>
static GenerationResult run_generate(int32_t (*generate)(Handle*, const Input*, Output*), const char* name, Handle* handle,
                              const PreparedPrompt& prompt, Settings& settings, CallbackState& state) {
    // Value initialization leaves each field that is not set below at null or zero.
    Input input{};
    input.prompt = prompt.text.c_str();
    input.config = &settings.config;
    input.on_token = forward_piece;
    input.user_data = &state;
    Output output{};
    const int32_t status = generate(handle, &input, &output);
    if (status != KAVIO_OK) throw generation_error(name, status, prompt);
    GenerationResult result;
    // The text is copied before kavio_free gives the runtime's buffer back. A null text counts as
    // an empty answer.
    result.text = output.text != nullptr ? output.text : "";
    result.raw_text = result.text;
    kavio_free(output.text);
    result.prompt_tokens = output.prompt_tokens;
    result.completion_tokens = output.generated_tokens;
    result.finish_reason = protocol_finish_reason(output.finish_reason);
    // Read from the runtime's own reason, since protocol_finish_reason has already turned "user"
    // into "stop" and the two endings look alike there.
    result.stopped = output.finish_reason != nullptr && std::strcmp(output.finish_reason, "user") == 0;
    return result;
}

// The request's logit biases on the slot's handle, or none: a handle keeps
// them until they are replaced, so every generation sets its own.
void set_logit_bias(Slot& slot, const GenerationRequest& request) {
    // An empty map is still sent, as null with a count of zero, to clear what the previous request
    // left on the handle.
    std::vector<kavio_LogitBias> entries;
    for (const auto& [token, bias] : request.logit_bias) entries.push_back({token, bias});
    const kavio_LogitBiasInput input{entries.empty() ? nullptr : entries.data(), static_cast<int32_t>(entries.size())};
    const int32_t status = slot.vlm != nullptr ? kavio_vlm_set_logit_bias(slot.vlm, &input)
                                               : kavio_llm_set_logit_bias(slot.llm, &input);
    // A plugin without logit biases has none to clear, so a request that asks for none goes on.
    // Otherwise every plain request would fail on such a plugin.
    if (status == KAVIO_OK || (status == KAVIO_ERROR_NOT_SUPPORTED && entries.empty())) return;
    if (status == KAVIO_ERROR_NOT_SUPPORTED) throw bad_field("logit_bias", "is not supported by the model's plugin");
    ApiError error = from_kavio(slot.vlm != nullptr ? "kavio_vlm_set_logit_bias" : "kavio_llm_set_logit_bias", status);
    // Only a 400 blames the field; other statuses are not the fault of what the client sent.
    if (error.status == 400) error.param = "logit_bias";
    throw error;
}

GenerationResult run_generation(Slot& slot, const PreparedPrompt& prompt, const GenerationRequest& request,
                                int32_t n_ctx, const std::function<bool(const char*)>& on_piece) {
    // Set before either path starts, so that the chat call and the plain calls both run with this
    // request's biases. A refusal here throws before anything is generated.
    set_logit_bias(slot, request);
    // Stays a local of this function because config, which both paths receive, points into it.
    Settings settings(request, n_ctx, &prompt.media);
    if (uses_chat_call(request)) return run_chat_call(slot, prompt, request, settings.config, on_piece);
    CallbackState state{&on_piece};
    if (slot.vlm != nullptr) {
        return run_generate<kavio_VlmGenerateInput, kavio_VlmGenerateOutput>(kavio_vlm_generate, "kavio_vlm_generate",
                                                                            slot.vlm, prompt, settings, state);
    }
    return run_generate<kavio_LlmGenerateInput, kavio_LlmGenerateOutput>(kavio_llm_generate, "kavio_llm_generate",
                                                                        slot.llm, prompt, settings, state);
}

} // namespace kavio_serve
