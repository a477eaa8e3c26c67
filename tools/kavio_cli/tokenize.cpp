// kavio tokenize: a prompt's tokens as the model's generation sees them, one
// "id<TAB>piece" line per token (pieces with control characters escaped), or
// the ids alone.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.hpp"

namespace kavio_cli {
namespace {

// The piece with backslash, tab, newline, carriage return and other control
// bytes written as escapes, so every piece stays on its line and visible.
std::string visible(const std::string& piece) {
    std::string out;
    for (const char ch : piece) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\x%02X", c);
                    out += escape;
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

// The text of ids with special tokens rendered; "" when it fails.
std::string text_of(kavio_LLM* handle, const int32_t* ids, int32_t count) {
    kavio_DetokenizeInput input{ids, count, KAVIO_DETOKENIZE_RENDER_SPECIAL};
    kavio_DetokenizeOutput output{};
    std::string text;
    if (kavio_llm_detokenize(handle, &input, &output) == KAVIO_OK && output.text != nullptr) text = output.text;
    kavio_free(output.text);
    return text;
}

// The piece of ids[i] as it reads after ids[i - 1] (a token alone can lose
// its leading space), or alone when that does not work out.
std::string piece_of(kavio_LLM* handle, const int32_t* ids, int32_t i) {
    if (i > 0) {
        const std::string before = text_of(handle, ids + i - 1, 1);
        const std::string both = text_of(handle, ids + i - 1, 2);
        if (both.compare(0, before.size(), before) == 0) return both.substr(before.size());
    }
    return text_of(handle, ids + i, 1);
}

} // namespace

int run_tokenize(int argc, char** argv) {
    CommonOptions common;
    std::string model;
    std::string prompt;
    bool prompt_given = false;
    bool special = true;
    bool ids_only = false;
    DeviceOptions device;
    Command command("tokenize", "-m MODEL -p TEXT [options]",
                    "Splits a prompt into the model's tokens exactly as 'kavio generate' does (with the\n"
                    "vocabulary's special tokens, special-token text such as <s> read as its token) and\n"
                    "prints one \"id<TAB>piece\" line per token; in pieces, \\ tab, newline and other\n"
                    "control bytes are written as \\\\, \\t, \\n, \\xNN.");
    command.add({"model", 'm', "FILE", "GGUF model file (required)", [&](const std::string& v) { model = v; }});
    command.add({"prompt", 'p', "TEXT", "the text to tokenize (required; may be empty)", [&](const std::string& v) {
                     prompt = v;
                     prompt_given = true;
                 }});
    command.add({"no-special", 0, nullptr, "add no BOS/EOS and read special-token text as plain text",
                 [&](const std::string&) { special = false; }});
    command.add({"ids-only", 0, nullptr, "print only the ids, separated by spaces, on one line",
                 [&](const std::string&) { ids_only = true; }});
    add_device_options(command, device);
    add_common_options(command, common);
    if (!command.parse(argc, argv, 2)) return kExitOk;
    if (model.empty()) throw UsageError("missing -m/--model");
    if (!prompt_given) throw UsageError("missing -p/--prompt");

    Runtime runtime(common);
    if (!runtime.ok()) return kExitFailure;
    Placement placement;
    int32_t status = resolve_placement(common.plugin, device, placement);
    if (status != KAVIO_OK) return report_failure("kavio_resolve_device", status);
    kavio_LlmCreateInput input{};
    input.model_path = model.c_str();
    // Tokenizing needs no context: the smallest llama.cpp makes keeps its memory
    // small (models trained on fewer tokens warn that it is larger).
    input.n_ctx = 256;
    input.n_gpu_layers = placement.n_gpu_layers;
    input.plugin_id = common.plugin.c_str();
    input.device = placement.has_device ? placement.device.c_str() : nullptr;
    kavio_LLM* handle = nullptr;
    status = kavio_llm_create(&input, &handle);
    if (status != KAVIO_OK) return report_failure("kavio_llm_create", status);

    kavio_TokenizeInput text{prompt.c_str(),
                             special ? KAVIO_TOKENIZE_ADD_SPECIAL | KAVIO_TOKENIZE_PARSE_SPECIAL : 0u};
    kavio_TokenizeOutput tokens{};
    status = kavio_llm_tokenize(handle, &text, &tokens);
    int exit_code = kExitOk;
    if (status != KAVIO_OK) {
        exit_code = report_failure("kavio_llm_tokenize", status);
    } else if (ids_only) {
        for (int32_t i = 0; i < tokens.token_count; ++i) {
            std::printf(i == 0 ? "%d" : " %d", static_cast<int>(tokens.token_ids[i]));
        }
        std::fputs("\n", stdout);
    } else {
        for (int32_t i = 0; i < tokens.token_count; ++i) {
            std::printf("%d\t%s\n", static_cast<int>(tokens.token_ids[i]),
                        visible(piece_of(handle, tokens.token_ids, i)).c_str());
        }
    }
    kavio_free(tokens.token_ids);
    kavio_llm_destroy(handle);
    return exit_code;
}

} // namespace kavio_cli
