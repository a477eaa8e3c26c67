#include "chat/chat_run.hpp"

#include <cstdlib>
#include <cstring>
#include <regex>

#include <common.h>

#include "checks/grammar_bounds.hpp"
#include "generation/text_tokens.hpp"
#include "given.hpp"
#include "kavio/logging.hpp"

namespace kavio::llama_plugin {
namespace {

std::vector<llama_token> tokens_of(const llama_vocab* vocab, const std::string& text) {
    std::vector<llama_token> tokens;
    if (tokenize_text(vocab, text, false, true, tokens) != KAVIO_OK) tokens.clear();
    return tokens;
}

// The single token text is, or LLAMA_TOKEN_NULL.
llama_token single_token(const llama_vocab* vocab, const std::string& text) {
    const std::vector<llama_token> tokens = tokens_of(vocab, text);
    return tokens.size() == 1 ? tokens[0] : LLAMA_TOKEN_NULL;
}

// The generation prompt's tokens as the template's grammar reads them: the
// tokens of its text without the spaces a tokenizer puts before a piece of
// text that it does not hold (an SPM vocabulary puts one after each special
// token). Where the pieces stop matching the text the rest is left out.
std::vector<llama_token> prefill_tokens(const llama_vocab* vocab, const std::string& text) {
    std::vector<llama_token> out;
    size_t at = 0;
    for (const llama_token token : tokens_of(vocab, text)) {
        const std::string piece = token_piece(vocab, token, true);
        if (!piece.empty() && text.compare(at, piece.size(), piece) == 0) {
            out.push_back(token);
            at += piece.size();
        } else if (piece.find_first_not_of(' ') != std::string::npos) {
            KAVIO_DEBUG("llama_cpp: the generation prompt's tokens stop matching its text at byte {}", at);
            break;
        }
    }
    return out;
}

// A grammar for a call that must be made, without the free text llama.cpp's
// chat code lets a model write before it: the optional "until the call
// starts" rules of the grammar's root. A model that never starts a call by
// itself would otherwise write text until the token limit.
std::string without_text_before_the_call(std::string grammar) {
    size_t start = grammar.rfind("root ::= ", 0) == 0 ? 0 : grammar.find("\nroot ::= ");
    if (start == std::string::npos) return grammar;
    if (grammar[start] == '\n') ++start;
    size_t end = grammar.find('\n', start);
    if (end == std::string::npos) end = grammar.size();
    std::string rule = grammar.substr(start, end - start);
    static const std::regex kFreeText(" until-[0-9]+\\?");
    rule = std::regex_replace(rule, kFreeText, "");
    return grammar.replace(start, end - start, rule);
}

// A message's text as the handle's own rendering takes it: its parts
// (media markers included) joined without separators.
std::string joined_content(const common_chat_msg& message) {
    if (!message.content.empty()) return message.content;
    std::string text;
    for (const common_chat_msg_content_part& part : message.content_parts) text += part.text;
    return text;
}

void free_output(kavio_ChatOutput& out) {
    std::free(out.content);
    std::free(out.reasoning_content);
    std::free(out.tool_calls);
    std::free(out.logprobs);
    std::free(out.generation.text);
    std::memset(&out, 0, sizeof(out));
}

}  // namespace

int32_t ChatRun::prepare(const kavio_ChatInput& input, ChatTemplate& chat_template, const MediaParts* media) {
    ChatRequest request;
    if (const int32_t status = read_chat_request(input, media, who_, request); status != KAVIO_OK) return status;
    config_ = input.config != nullptr ? *input.config : kavio_GenerationConfig{};
    // The request's stop strings keep their bounds before the template's
    // own are added to them.
    StopStreamState checked;
    if (const int32_t status = read_stop_strings(config_, who_, checked); status != KAVIO_OK) return status;
    for (int32_t i = 0; i < config_.stop_count; ++i) stop_texts_.emplace_back(config_.stop_sequences[i]);

    if (request.raw) {
        prompt_ = std::move(request.prompt);
    } else if (const int32_t status = render(input, chat_template, request); status != KAVIO_OK) {
        return status;
    }

    for (const std::string& stop : stop_texts_) stops_.push_back(stop.c_str());
    config_.stop_sequences = stops_.empty() ? nullptr : stops_.data();
    config_.stop_count = static_cast<int32_t>(stops_.size());

    if (request.logprobs) {
        logprobs_ = std::make_unique<LogprobRecorder>(vocab_, request.top_logprobs, hooks_.shown_special);
        hooks_.on_sampled = [this](const float* logits, llama_token token) { logprobs_->record(logits, token); };
    }
    stream_ = std::make_unique<ChatStream>(parsed_output_ ? &parser_ : nullptr, input.on_delta, input.user_data,
                                           logprobs_.get());
    hooks_.make_sampler = [this](const kavio_SamplerConfig* config, const llama_token* prompt, size_t count,
                                 int32_t& status) {
        return make_chat_sampler(vocab_, config, grammar_, prompt, count, status);
    };
    return KAVIO_OK;
}

int32_t ChatRun::render(const kavio_ChatInput& input, ChatTemplate& chat_template, ChatRequest& request) {
    common_chat_templates_inputs& inputs = request.inputs;
    const kavio_SamplerConfig* sampler = input.config != nullptr ? input.config->sampler : nullptr;
    if (request.has_tools && sampler != nullptr &&
        (given(sampler->grammar) || given(sampler->grammar_path) || sampler->json_mode ||
         given(sampler->json_schema))) {
        KAVIO_ERROR("{}: a grammar or response format of the request's own cannot be combined with tools", who_);
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }

    // llama.cpp's chat code reads the Jinja source: a template it cannot
    // use still renders, without tools, through the handle's own path.
    common_chat_params params;
    const int32_t status = chat_template.render_chat(inputs, who_, params);
    if (status == KAVIO_ERROR_NOT_SUPPORTED && !request.has_tools) {
        std::vector<llama_chat_message> messages;
        std::vector<std::string> contents;
        contents.reserve(inputs.messages.size());
        for (const common_chat_msg& m : inputs.messages) contents.push_back(joined_content(m));
        for (size_t i = 0; i < contents.size(); ++i) {
            messages.push_back({inputs.messages[i].role.c_str(), contents[i].c_str()});
        }
        KAVIO_WARN("{}: rendering the chat without llama.cpp's chat code", who_);
        return chat_template.render(messages, true, who_, prompt_);
    }
    if (status != KAVIO_OK) return status;

    prompt_ = std::move(params.prompt);
    parser_ = output_parser(params, inputs.reasoning_format, request.has_tools);
    parsed_output_ = true;
    for (const std::string& stop : params.additional_stops) stop_texts_.push_back(stop);
    return prepare_grammar(params, request.has_tools && inputs.tool_choice == COMMON_CHAT_TOOL_CHOICE_REQUIRED);
}

int32_t ChatRun::prepare_grammar(const common_chat_params& params, bool required) {
    const int32_t n_vocab = llama_vocab_n_tokens(vocab_);
    std::vector<bool>& shown = hooks_.shown_special;
    for (const std::string& text : params.preserved_tokens) {
        const llama_token token = single_token(vocab_, text);
        if (token == LLAMA_TOKEN_NULL) continue;
        if (shown.empty()) shown.assign(static_cast<size_t>(n_vocab), false);
        shown[static_cast<size_t>(token)] = true;
    }
    if (params.grammar.empty()) return KAVIO_OK;
    if (!grammar_within_bounds(params.grammar, "grammar made for the chat template's tools")) {
        return KAVIO_ERROR_INVALID_ARGUMENT;
    }
    ChatGrammar& g = grammar_;
    g.grammar = params.grammar;
    g.lazy = params.grammar_lazy;
    if (required) g.grammar = without_text_before_the_call(g.grammar);
    for (const common_grammar_trigger& trigger : params.grammar_triggers) {
        switch (trigger.type) {
        case COMMON_GRAMMAR_TRIGGER_TYPE_TOKEN:
            g.trigger_tokens.push_back(trigger.token);
            break;
        case COMMON_GRAMMAR_TRIGGER_TYPE_WORD: {
            // A word that is one shown token triggers on that token, as in
            // llama.cpp's server; any other word where its text appears.
            const llama_token token = single_token(vocab_, trigger.value);
            if (token != LLAMA_TOKEN_NULL && static_cast<size_t>(token) < shown.size() && shown[token]) {
                g.trigger_tokens.push_back(token);
            } else {
                g.trigger_patterns.push_back(regex_escape(trigger.value));
            }
            break;
        }
        case COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN:
            g.trigger_patterns.push_back(trigger.value);
            break;
        case COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN_FULL: {
            const std::string& p = trigger.value;
            g.trigger_patterns.push_back(p.empty() ? "^$"
                                                   : (p.front() != '^' ? "^" : "") + p + (p.back() != '$' ? "$" : ""));
            break;
        }
        }
    }
    if (g.lazy && g.trigger_tokens.empty() && g.trigger_patterns.empty()) {
        KAVIO_WARN("{}: the chat template's tool grammar has no triggers; generation is not constrained", who_);
        grammar_ = {};
        return KAVIO_OK;
    }
    // The generation prompt the template wrote, fed to the grammar as
    // llama.cpp's sampler feeds it.
    g.prefill = prefill_tokens(vocab_, params.generation_prompt);
    if (!params.thinking_start_tag.empty()) g.thinking_start = tokens_of(vocab_, params.thinking_start_tag);
    for (const std::string& end : params.thinking_end_tags) {
        if (!end.empty()) g.thinking_ends.push_back(tokens_of(vocab_, end));
    }
    return KAVIO_OK;
}

int32_t ChatRun::finish(int32_t status, kavio_ChatOutput& out) {
    if (status == KAVIO_OK) {
        const std::string text = out.generation.text != nullptr ? out.generation.text : "";
        status = stream_->finish(text, out.generation.finish_reason, out);
    }
    if (status != KAVIO_OK) free_output(out);
    return status;
}

}  // namespace kavio::llama_plugin
