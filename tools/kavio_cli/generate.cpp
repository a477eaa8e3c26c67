// kavio generate, kavio chat and kavio vlm: text generation streamed to stdout.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.hpp"

namespace kavio_cli {
namespace {

// Which model to load and how.
struct LoadOptions {
    // Filled by the callbacks of add_load_options while the command line is parsed. It stays empty
    // when -m is missing, which require_model turns into a usage error.
    std::string model;
    // Zero stands for "not given", both here and for n_threads; open_llm and run_vlm pass it on
    // unchanged, so the default is chosen by the runtime and not in this tool.
    int32_t n_ctx = 0;
    int32_t n_threads = 0;
    DeviceOptions device;
};

// The callbacks keep a reference to options, so the caller's LoadOptions has to outlive
// command.parse. The run_ functions meet this by declaring both as locals, with the options first.
void add_load_options(Command& command, LoadOptions& options) {
    command.add({"model", 'm', "FILE", "GGUF model file (required)",
                 [&options](const std::string& v) { options.model = v; }});
    command.add({"ctx", 0, "N", "context size in tokens (default: the model's)",
                 [&options](const std::string& v) { options.n_ctx = parse_int("--ctx", v, 0, INT32_MAX); }});
    command.add({"threads", 0, "N", "CPU threads (default: the backend's choice)",
                 [&options](const std::string& v) { options.n_threads = parse_int("--threads", v, 0, 1024); }});
    add_device_options(command, options.device);
}

// Sampling, stopping and output constraints.
struct GenerationOptions {
    // Stays 0 unless -n is given; since -n accepts nothing below 1, a 0 in the config can only
    // mean that the user named no limit.
    int32_t max_tokens = 0;
    std::vector<std::string> stops;
    // Records that a sampling option was used, because the values alone cannot tell: --temp 0
    // leaves the zeroed record as it was, yet counts as an explicit choice.
    bool sampling_given = false;
    kavio_SamplerConfig sampler{};
    std::string grammar_path;
    std::string json_schema_path;
    bool json = false;
};

void add_generation_options(Command& command, GenerationOptions& o) {
    // Builds the callback for a float option from a pointer to the member it sets, so that four
    // options share one body. The returned lambda copies field and name but refers to o, which
    // must still exist during parsing. The name is passed to parse_float along with the text.
    auto sampling = [&o](float kavio_SamplerConfig::*field, const char* name) {
        return [&o, field, name](const std::string& v) {
            o.sampler.*field = parse_float(name, v);
            o.sampling_given = true;
        };
    };
    command.add({"max-tokens", 'n', "N", "generate at most N tokens (default 512)",
                 [&o](const std::string& v) { o.max_tokens = parse_int("-n", v, 1, INT32_MAX); }});
    // Repeating the option appends, so all the given texts are kept in command-line order, whereas
    // a repeated --grammar or --json-schema keeps the last path.
    command.add({"stop", 0, "TEXT", "stop before TEXT (repeatable)",
                 [&o](const std::string& v) { o.stops.push_back(v); }});
    command.add({"temp", 0, "T", "temperature; 0 = greedy (the default)", sampling(&kavio_SamplerConfig::temperature, "--temp")});
    command.add({"top-k", 0, "K", "sample from the K most likely tokens",
                 [&o](const std::string& v) {
                     // Integer options cannot use the sampling helper, which is tied to float
                     // members, so this one and --seed set the flag themselves. Leaving that out
                     // would make the value be ignored when it is the only sampling option.
                     o.sampler.top_k = parse_int("--top-k", v, 0, INT32_MAX);
                     o.sampling_given = true;
                 }});
    command.add({"top-p", 0, "P", "nucleus sampling threshold", sampling(&kavio_SamplerConfig::top_p, "--top-p")});
    command.add({"min-p", 0, "P", "minimum probability relative to the best token",
                 sampling(&kavio_SamplerConfig::min_p, "--min-p")});
    command.add({"repeat-penalty", 0, "F", "penalty for tokens among the last 64",
                 sampling(&kavio_SamplerConfig::repetition_penalty, "--repeat-penalty")});
    command.add({"seed", 0, "N", "sampling seed (default: a fresh one each run)",
                 [&o](const std::string& v) {
                     o.sampler.seed = parse_int("--seed", v, INT32_MIN, INT32_MAX);
                     o.sampling_given = true;
                 }});
    command.add({"grammar", 0, "FILE", "constrain the output with a GBNF grammar file",
                 [&o](const std::string& v) { o.grammar_path = v; }});
    // A null value name goes with an option that takes no argument; the callback ignores the
    // string it is handed.
    command.add({"json", 0, nullptr, "constrain the output to one JSON object",
                 [&o](const std::string&) { o.json = true; }});
    command.add({"json-schema", 0, "FILE", "constrain the output to a JSON Schema file",
                 [&o](const std::string& v) { o.json_schema_path = v; }});
}

// The records of one generation request, built from the options. Owns the
// texts the records point to.
struct GenerationSettings {
    // config points at this member when sampling or a constraint was asked for, so the record and
    // the config have to live in the same object for as long as the config is used.
    kavio_SamplerConfig sampler{};
    kavio_GenerationConfig config{};
    std::vector<std::string> stops;
    // Holds pointers into the strings of stops. Changing stops after construction could leave them
    // dangling.
    std::vector<const char*> stop_pointers;
    std::string grammar_path;
    std::string json_schema;

    // Throws UsageError for conflicting constraints and std::runtime_error
    // when the schema file cannot be read.
    explicit GenerationSettings(const GenerationOptions& options) : sampler(options.sampler), stops(options.stops) {
        // Counts how many of the three constraints were given. For example, --json with --grammar
        // g.gbnf gives 1 + 1 + 0 = 2 and is refused, while --json alone gives 1 and passes.
        const int constraints = (options.grammar_path.empty() ? 0 : 1) + (options.json ? 1 : 0) +
                                (options.json_schema_path.empty() ? 0 : 1);
        if (constraints > 1) throw UsageError("use at most one of --grammar, --json and --json-schema");
        // The name stops means the member here, not options.stops, so the pointers refer to the
        // object's own copies and stay valid after the options are gone.
        for (const std::string& stop : stops) stop_pointers.push_back(stop.c_str());
        config.max_tokens = options.max_tokens;
        // Taken after the loop has finished, because a push_back that reallocates would move the
        // array and invalidate this address.
        config.stop_sequences = stop_pointers.empty() ? nullptr : stop_pointers.data();
        config.stop_count = static_cast<int32_t>(stop_pointers.size());
        if (!options.grammar_path.empty()) {
            // The path is copied into the member before its c_str() is taken, so the sampler does
            // not depend on the lifetime of options.
            grammar_path = options.grammar_path;
            sampler.grammar_path = grammar_path.c_str();
        }
        if (!options.json_schema_path.empty()) {
            // The schema travels as text while the grammar travels as a path, so an unreadable
            // schema file is noticed here, before a model is loaded.
            json_schema = read_file(options.json_schema_path);
            sampler.json_schema = json_schema.c_str();
        }
        sampler.json_mode = options.json;
        // The constraints are fields of the sampler record, so the record must be passed even when
        // no sampling value was set. With --json alone, sampling_given is false but constraints is
        // 1, and the pointer is set; with neither, it stays null.
        if (options.sampling_given || constraints > 0) config.sampler = &sampler;
    }
    // A member-wise copy would keep pointers into the strings and the sampler of the source
    // object, so copying is ruled out. Declaring these also suppresses the implicit moves.
    GenerationSettings(const GenerationSettings&) = delete;
    GenerationSettings& operator=(const GenerationSettings&) = delete;
};

// Writes each piece as it arrives; stops once SIGINT was received.
bool stream_piece(const char* piece, void*) {
    // The piece is written before the flag is checked, so a piece that arrives together with
    // Ctrl-C still appears. The flush makes text visible at once even though a piece seldom ends
    // in a newline.
    std::fputs(piece, stdout);
    std::fflush(stdout);
    return g_interrupted == 0;
}

// Timings and counts of a finished generation, on stderr.
template <typename Output>
void print_stats(const Output& out) {
    // A template because the language and the vision model return different output structs whose
    // fields have the same names. The first-token time comes in microseconds: 250000 prints as
    // 250.0 ms. The integer counts are cast to match %lld.
    std::fprintf(stderr,
                 "kavio: first token after %.1f ms; prompt: %lld tokens, %.1f tokens/s; "
                 "generated: %lld tokens, %.1f tokens/s; finish: %s\n",
                 static_cast<double>(out.time_to_first_token_us) / 1000.0, static_cast<long long>(out.prompt_tokens),
                 out.prompt_tokens_per_second, static_cast<long long>(out.generated_tokens),
                 out.decode_tokens_per_second, out.finish_reason != nullptr ? out.finish_reason : "?");
}

void require_model(const LoadOptions& load) {
    // Called after parsing, and before any runtime is started, so a forgotten model fails quickly
    // as a usage error.
    if (load.model.empty()) throw UsageError("missing -m/--model");
}

// Loads a language model. Returns a kavio status; failures are reported.
int32_t open_llm(const CommonOptions& common, const LoadOptions& load, kavio_LLM** handle) {
    // Declared at function level because input.device may point into placement.device, which has
    // to stay alive until kavio_llm_create returns.
    Placement placement;
    int32_t status = resolve_placement(common.plugin, load.device, placement);
    if (status != KAVIO_OK) {
        report_failure("kavio_resolve_device", status);
        return status;
    }
    kavio_LlmCreateInput input{};
    input.model_path = load.model.c_str();
    input.n_ctx = load.n_ctx;
    input.n_threads = load.n_threads;
    // The one --threads value serves both thread settings, so prompt batches and single-token
    // steps get the same number.
    input.n_threads_batch = load.n_threads;
    input.n_gpu_layers = placement.n_gpu_layers;
    input.plugin_id = common.plugin.c_str();
    // Null means that resolve_placement named no device; the number of GPU layers is passed in
    // either case.
    input.device = placement.has_device ? placement.device.c_str() : nullptr;
    status = kavio_llm_create(&input, handle);
    // Runs on success and on failure alike, and before the report, so that a progress bar is
    // finished before other text is written.
    end_progress_bar();
    if (status != KAVIO_OK) report_failure("kavio_llm_create", status);
    return status;
}

// Renders messages with the model's chat template, opening the assistant turn.
int32_t render_chat(kavio_LLM* handle, const std::vector<kavio_ChatMessage>& messages, std::string& prompt) {
    // The messages hold plain pointers to text owned by the caller, who must keep those strings
    // unchanged until this function returns.
    kavio_LlmApplyChatTemplateInput input{};
    input.messages = messages.data();
    input.message_count = static_cast<int32_t>(messages.size());
    input.add_generation_prompt = true;
    kavio_LlmApplyChatTemplateOutput output{};
    const int32_t status = kavio_llm_apply_chat_template(handle, &input, &output);
    if (status != KAVIO_OK) {
        report_failure("kavio_llm_apply_chat_template", status);
        return status;
    }
    // Copied into the caller's string before the runtime's buffer is released on the next line. A
    // null result becomes an empty prompt, since building a std::string from null is undefined.
    prompt = output.prompt != nullptr ? output.prompt : "";
    kavio_free(output.prompt);
    return KAVIO_OK;
}

// Generates from a prompt, streaming to stdout and ending the text with a
// newline. On success *text receives the whole answer. A Ctrl-C that stopped
// the generation is taken back (g_interrupted cleared before the newline goes
// out) and reported in *interrupted.
int32_t generate_streamed(kavio_LLM* handle, const std::string& prompt, const GenerationSettings& settings,
                          bool stats, std::string* text, bool* interrupted) {
    // Zeroed first, so fields not set below, in this record and in the output, start as null or 0.
    kavio_LlmGenerateInput input{};
    input.prompt = prompt.c_str();
    input.config = &settings.config;
    // Ctrl-C can end the answer through this callback as well, since stream_piece returns false
    // once the flag is set.
    input.on_token = stream_piece;
    kavio_LlmGenerateOutput output{};
    int32_t status;
    {
        // Ctrl-C stops the prompt at once, or the answer before its next token.
        const CancelScope scope(handle, nullptr, nullptr);
        // The inner block keeps the cancel scope to this one call; it has ended before the
        // interrupt flag is read and cleared below.
        status = kavio_llm_generate(handle, &input, &output);
    }
    *interrupted = g_interrupted != 0;
    // Cleared only after the value was saved for the caller. Without this, run_chat would take a
    // Ctrl-C that stopped an answer for one at the prompt and quit. The saved value is set on
    // failure too.
    g_interrupted = 0;
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (status != KAVIO_OK) {
        report_failure("kavio_llm_generate", status);
        return status;
    }
    if (stats) print_stats(output);
    // run_generate passes null because it needs only the streamed output, while run_chat needs the
    // whole text for its history.
    if (text != nullptr) *text = output.text != nullptr ? output.text : "";
    kavio_free(output.text);
    return KAVIO_OK;
}

} // namespace

int run_generate(int argc, char** argv) {
    CommonOptions common;
    LoadOptions load;
    GenerationOptions generation;
    std::string prompt;
    std::string prompt_file;
    bool prompt_given = false;
    bool chat = false;
    std::string system;
    Command command("generate", "-m MODEL (-p TEXT | -f FILE) [options]",
                    "Generates text from a prompt, streaming it to stdout; timings go to stderr.");
    add_load_options(command, load);
    command.add({"prompt", 'p', "TEXT", "the prompt", [&](const std::string& v) {
                     prompt = v;
                     prompt_given = true;
                 }});
    command.add({"file", 'f', "FILE", "read the prompt from FILE ('-' = stdin)",
                 [&](const std::string& v) { prompt_file = v; }});
    command.add({"chat", 0, nullptr, "render the prompt as a user message with the model's chat template",
                 [&](const std::string&) { chat = true; }});
    command.add({"system", 0, "TEXT", "system message before the prompt (with --chat)",
                 [&](const std::string& v) { system = v; }});
    add_generation_options(command, generation);
    add_common_options(command, common);
    if (!command.parse(argc, argv, 2)) return kExitOk;
    require_model(load);
    // Both sides are equal when neither or both sources were given, and both cases are errors.
    // With -p alone this compares true with false and passes. An explicitly empty -p "" counts as
    // given, which is why prompt_given exists.
    if (prompt_given == !prompt_file.empty()) throw UsageError("give the prompt with either -p or -f");
    if (!system.empty() && !chat) throw UsageError("--system needs --chat");
    if (!prompt_file.empty()) prompt = read_file(prompt_file);
    // Built before the runtime starts, so conflicting constraints or an unreadable schema end the
    // command before the costly model load.
    const GenerationSettings settings(generation);

    install_interrupt_handler();
    install_progress_bars();
    Runtime runtime(common);
    if (!runtime.ok()) return kExitFailure;
    kavio_LLM* handle = nullptr;
    if (open_llm(common, load, &handle) != KAVIO_OK) return kExitFailure;
    int exit_code = kExitOk;
    // Without --chat the prompt goes to the model exactly as given; with it, render_chat replaces
    // this copy while the messages still point into prompt.
    std::string text = prompt;
    if (chat) {
        std::vector<kavio_ChatMessage> messages;
        if (!system.empty()) messages.push_back({"system", system.c_str()});
        messages.push_back({"user", prompt.c_str()});
        // Failure is recorded instead of returned, so that control still reaches kavio_llm_destroy
        // below.
        if (render_chat(handle, messages, text) != KAVIO_OK) exit_code = kExitFailure;
    }
    bool interrupted = false;
    if (exit_code == kExitOk && generate_streamed(handle, text, settings, true, nullptr, &interrupted) != KAVIO_OK) {
        exit_code = kExitFailure;
    }
    kavio_llm_destroy(handle);
    // An interrupt changes the exit code only of a run that otherwise succeeded; a failure keeps
    // its own code even if Ctrl-C was pressed.
    if (exit_code == kExitOk && interrupted) exit_code = kExitInterrupted;
    return exit_code;
}

int run_chat(int argc, char** argv) {
    CommonOptions common;
    LoadOptions load;
    GenerationOptions generation;
    std::string system;
    bool stats = false;
    Command command("chat", "-m MODEL [options]",
                    "Talks with a model: reads one user message per line from stdin until end of input or\n"
                    "\"/exit\" (\"/reset\" starts over). Ctrl-C stops an answer; at the prompt it quits.");
    add_load_options(command, load);
    command.add({"system", 0, "TEXT", "system message that opens the conversation",
                 [&](const std::string& v) { system = v; }});
    command.add({"stats", 0, nullptr, "print timings to stderr after every answer",
                 [&](const std::string&) { stats = true; }});
    add_generation_options(command, generation);
    add_common_options(command, common);
    if (!command.parse(argc, argv, 2)) return kExitOk;
    require_model(load);
    const GenerationSettings settings(generation);

    install_interrupt_handler();
    install_progress_bars();
    Runtime runtime(common);
    if (!runtime.ok()) return kExitFailure;
    kavio_LLM* handle = nullptr;
    if (open_llm(common, load, &handle) != KAVIO_OK) return kExitFailure;

    // The whole conversation; every turn renders all of it again, so the
    // runtime finds the earlier turns in its cache and evaluates only the new
    // tail.
    struct Turn {
        std::string role;
        std::string content;
    };
    // Turns own their text, unlike kavio_ChatMessage, which only points to it. The system message,
    // if there is one, stays at index 0, which /reset relies on.
    std::vector<Turn> history;
    if (!system.empty()) history.push_back({"system", system});
    // With piped input no "> " is printed, so stdout carries the answers without prompts between
    // them.
    const bool interactive = isatty(STDIN_FILENO) != 0;
    int exit_code = kExitOk;
    // getline allocates this buffer and enlarges it as needed, reusing it from line to line, so it
    // is freed once, after the loop. A null pointer with capacity 0 is its required starting
    // state.
    char* line = nullptr;
    size_t capacity = 0;
    for (;;) {
        if (interactive) {
            std::fputs("> ", stdout);
            std::fflush(stdout);
        }
        // Ctrl-C at the prompt (or while the model was loading) quits; one
        // during an answer was taken back when the answer ended.
        if (g_interrupted) {
            if (interactive) std::fputc('\n', stdout);
            exit_code = kExitInterrupted;
            break;
        }
        const ssize_t length = getline(&line, &capacity, stdin);
        if (length < 0) {
            // A negative length means end of input or a failed read. The flag tells a Ctrl-C from
            // a plain end of input, which leaves exit_code as the last turn set it.
            if (g_interrupted) {
                if (interactive) std::fputc('\n', stdout);
                exit_code = kExitInterrupted;
            }
            break;
        }
        // The length excludes getline's terminator but includes the line ending, which the loop
        // below strips, so "hi\r\n" becomes "hi" and commands match under both line-ending styles.
        std::string message(line, static_cast<size_t>(length));
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
        if (message == "/exit") break;
        if (message == "/reset") {
            // Keeps the system message: with one set and two finished exchanges, history shrinks
            // from 5 entries to 1; without one it becomes empty. The model's own state is reset
            // next, and a failure there is reported without ending the chat.
            history.erase(history.begin() + (system.empty() ? 0 : 1), history.end());
            const int32_t status = kavio_llm_reset(handle);
            if (status != KAVIO_OK) report_failure("kavio_llm_reset", status);
            continue;
        }
        if (message.empty()) continue;
        history.push_back({"user", message});
        std::vector<kavio_ChatMessage> messages;
        // Rebuilt for every turn, because adding to history can move its strings and invalidate
        // earlier pointers. Nothing is added to history until these messages have been rendered.
        for (const Turn& turn : history) messages.push_back({turn.role.c_str(), turn.content.c_str()});
        std::string prompt;
        std::string answer;
        bool stopped = false; // a stopped answer stays in the history as far as it got
        // Generation is skipped if rendering fails. In both cases the user message is still the
        // last entry, so the pop_back below removes exactly that one.
        if (render_chat(handle, messages, prompt) != KAVIO_OK ||
            generate_streamed(handle, prompt, settings, stats, &answer, &stopped) != KAVIO_OK) {
            // Keep talking: forget the message that failed.
            history.pop_back();
            exit_code = kExitFailure;
            continue;
        }
        // The exit code follows the latest turn: a success clears an earlier failure, and a
        // failure just before end of input is what the shell sees.
        exit_code = kExitOk;
        history.push_back({"assistant", answer});
    }
    std::free(line);
    kavio_llm_destroy(handle);
    return exit_code;
}

int run_vlm(int argc, char** argv) {
    CommonOptions common;
    LoadOptions load;
    GenerationOptions generation;
    std::string mmproj;
    std::vector<std::string> images;
    std::vector<std::string> audio;
    std::string prompt;
    Command command("vlm", "-m MODEL --mmproj FILE [--image FILE]... [--audio FILE]... -p TEXT [options]",
                    "Generates text from a prompt with images and audio, streaming it to stdout.");
    add_load_options(command, load);
    command.add({"mmproj", 0, "FILE", "multimodal projector file (required)",
                 [&](const std::string& v) { mmproj = v; }});
    command.add({"image", 0, "FILE", "an image (repeatable)", [&](const std::string& v) { images.push_back(v); }});
    command.add({"audio", 0, "FILE", "an audio clip (repeatable)", [&](const std::string& v) { audio.push_back(v); }});
    command.add({"prompt", 'p', "TEXT", "the prompt (required)", [&](const std::string& v) { prompt = v; }});
    add_generation_options(command, generation);
    add_common_options(command, common);
    if (!command.parse(argc, argv, 2)) return kExitOk;
    require_model(load);
    if (mmproj.empty()) throw UsageError("missing --mmproj");
    if (prompt.empty()) throw UsageError("missing -p/--prompt");
    // Not const, unlike in the other commands, because the media paths are added to its config
    // below.
    GenerationSettings settings(generation);
    std::vector<const char*> image_paths;
    std::vector<const char*> audio_paths;
    for (const std::string& path : images) image_paths.push_back(path.c_str());
    for (const std::string& path : audio) audio_paths.push_back(path.c_str());
    // The config borrows these arrays, whose entries in turn point into images and audio. All four
    // vectors must stay unchanged until kavio_vlm_generate has returned.
    settings.config.image_paths = image_paths.empty() ? nullptr : image_paths.data();
    settings.config.image_count = static_cast<int32_t>(image_paths.size());
    settings.config.audio_paths = audio_paths.empty() ? nullptr : audio_paths.data();
    settings.config.audio_count = static_cast<int32_t>(audio_paths.size());

    install_interrupt_handler();
    install_progress_bars();
    Runtime runtime(common);
    if (!runtime.ok()) return kExitFailure;
    Placement placement;
    int32_t status = resolve_placement(common.plugin, load.device, placement);
    // report_failure also supplies the exit code. Returning directly is fine at this point because
    // no handle exists yet; after creation, every path runs to kavio_vlm_destroy.
    if (status != KAVIO_OK) return report_failure("kavio_resolve_device", status);
    kavio_VlmCreateInput create{};
    create.model_path = load.model.c_str();
    create.mmproj_path = mmproj.c_str();
    create.n_ctx = load.n_ctx;
    create.n_threads = load.n_threads;
    create.n_threads_batch = load.n_threads;
    create.n_gpu_layers = placement.n_gpu_layers;
    create.plugin_id = common.plugin.c_str();
    create.device = placement.has_device ? placement.device.c_str() : nullptr;
    kavio_VLM* handle = nullptr;
    status = kavio_vlm_create(&create, &handle);
    end_progress_bar();
    if (status != KAVIO_OK) return report_failure("kavio_vlm_create", status);

    kavio_VlmGenerateInput input{};
    input.prompt = prompt.c_str();
    input.config = &settings.config;
    input.on_token = stream_piece;
    kavio_VlmGenerateOutput output{};
    {
        // The handle goes in the second place here, where generate_streamed passes a language
        // model in the first.
        const CancelScope scope(nullptr, handle, nullptr);
        status = kavio_vlm_generate(handle, &input, &output);
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
    int exit_code = kExitOk;
    if (status != KAVIO_OK) {
        exit_code = report_failure("kavio_vlm_generate", status);
    } else {
        print_stats(output);
        // The flag is read but not cleared, since the process handles a single request and nothing
        // later depends on it.
        if (g_interrupted) exit_code = kExitInterrupted;
    }
    kavio_free(output.text);
    kavio_vlm_destroy(handle);
    return exit_code;
}

} // namespace kavio_cli
