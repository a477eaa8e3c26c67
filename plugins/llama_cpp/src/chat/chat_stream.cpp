/*
 * Turns generated text into a chat answer, first in pieces for the delta callback and then whole
 * for the output record. on_text appends each piece and parses the entire text so far again; send
 * compares the result with what the callback has already had and passes on just the growth. finish
 * parses the final text, sends the rest through the same send and copies the message to the C
 * heap. The sent_ fields and call_ids_ carry over between calls, so pieces must arrive in order
 * and finish must come last.
 */
#include "chat/chat_stream.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "generation/generation_support.hpp"
#include "kavio/logging.hpp"
#include "templates/large_stack.hpp"

namespace kavio::llama_plugin {
namespace {

// True only for real growth with the sent part unchanged: "Hello" extends "Hel", but "Hel" and
// "Help" do not extend "Hello". A partial parse that shrinks or rewrites sent text therefore
// yields no delta.
bool extends(const std::string& now, const std::string& sent) {
    return now.size() > sent.size() && now.compare(0, sent.size(), sent) == 0;
}

// One change for the callback; the strings its record points to.
struct Delta {
    std::string content;
    std::string reasoning;
    // Stays -1 for a change of content or reasoning, which belongs to no call.
    int32_t index = -1;
    std::string id;
    std::string name;
    std::string arguments;
};

// The calls as one malloc'd block: the array, then the texts.
kavio_ChatToolCall* hand_out_calls(const std::vector<common_chat_tool_call>& calls) {
    std::size_t size = calls.size() * sizeof(kavio_ChatToolCall);
    // The 3 is for the terminators. An id of 9 characters, the name "add" and the arguments "{}"
    // take 9 + 3 + 2 + 3 = 17 bytes. The records stand first in the block, where malloc's
    // alignment suits them; the texts need none.
    for (const common_chat_tool_call& c : calls) size += c.id.size() + c.name.size() + c.arguments.size() + 3;
    char* block = static_cast<char*>(std::malloc(size));
    if (block == nullptr) return nullptr;
    auto* records = reinterpret_cast<kavio_ChatToolCall*>(block);
    char* next = block + calls.size() * sizeof(kavio_ChatToolCall);
    const auto put = [&next](const std::string& text) {
        std::memcpy(next, text.c_str(), text.size() + 1);
        const char* at = next;
        next += text.size() + 1;
        return at;
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        records[i].id = put(calls[i].id);
        records[i].name = put(calls[i].name);
        records[i].arguments = put(calls[i].arguments);
    }
    return records;
}

}  // namespace

common_chat_parser_params output_parser(const common_chat_params& params, common_reasoning_format reasoning,
                                        bool parse_tool_calls) {
    common_chat_parser_params parser(params);
    parser.reasoning_format = reasoning;
    parser.parse_tool_calls = parse_tool_calls;
    // The parser travels in params as text and has to be loaded before use; if the text is empty,
    // the parser stays as constructed.
    if (!params.parser.empty()) parser.parser.load(params.parser);
    return parser;
}

ChatStream::ChatStream(const common_chat_parser_params* parser, kavio_ChatDeltaCallback callback, void* user_data,
                       const LogprobRecorder* logprobs)
    : parser_(parser), callback_(callback), user_data_(user_data), logprobs_(logprobs),
      random_(std::random_device{}()) {}

bool ChatStream::on_text(const char* piece, void* self) {
    auto& stream = *static_cast<ChatStream*>(self);
    stream.text_ += piece;
    common_chat_msg now;
    // Text that gives no message yet is no error: it stays in text_ and is parsed again together
    // with the next piece.
    if (!stream.parse(true, now)) return true;
    return stream.send(now, false);
}

bool ChatStream::parse(bool partial, common_chat_msg& msg) {
    if (parser_ == nullptr) {
        msg.role = "assistant";
        msg.content = text_;
        return true;
    }
    // The parser recurses as deep as the output nests: it runs on a stack
    // of known size, and nothing it throws leaves here.
    bool parsed = false;
    // Filled inside the noexcept lambda, where an escaping exception would end the program.
    // Copying the message can itself throw, hence the inner try; failure is then left empty.
    std::string failure;
    const bool ran = run_on_large_stack([&]() noexcept {
        try {
            msg = common_chat_parse(text_, partial, *parser_);
            parsed = true;
        } catch (const std::exception& e) {
            try {
                failure = e.what();
            } catch (...) {
            }
        } catch (...) {
        }
    });
    if (!ran || !parsed) {
        // Only a failure on the complete text is logged, since a partial one may occur at any
        // piece.
        if (!partial) KAVIO_DEBUG("llama_cpp: the chat output does not parse whole: {}", failure);
        return false;
    }
    // Reasoning without the whitespace around it (the template's generation
    // prompt may end inside the thinking tag with a line break); trimmed at
    // each parse, what was sent is never taken back.
    const size_t first = msg.reasoning_content.find_first_not_of(" \t\r\n");
    // For "\n ok \n" first is 2 and the last kept position 3, so the length is 3 + 1 - 2 = 2.
    // Whitespace at the end waits until more text follows: "a " sends "a", and "a b" later sends "
    // b".
    msg.reasoning_content = first == std::string::npos
                                ? std::string()
                                : msg.reasoning_content.substr(
                                      first, msg.reasoning_content.find_last_not_of(" \t\r\n") + 1 - first);
    // Calls keep the ids they were first given: the model's, or 9 random
    // letters and digits, which every template takes back in the history
    // (Mistral's insists on that form).
    msg.set_tool_call_ids(call_ids_, [this] {
        // sizeof counts the terminating null, so one is taken off to choose among the 62
        // characters.
        static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::string id;
        for (int i = 0; i < 9; ++i) id += kAlphabet[random_() % (sizeof(kAlphabet) - 1)];
        return id;
    });
    return true;
}

bool ChatStream::send(const common_chat_msg& now, bool final) {
    // Without a callback nothing is compared or marked as sent, and the generation goes on; after
    // a stop the answer stays false.
    if (stopped_ || callback_ == nullptr) return !stopped_;
    std::vector<Delta> deltas;
    if (extends(now.reasoning_content, sent_reasoning_)) {
        deltas.push_back({});
        deltas.back().reasoning = now.reasoning_content.substr(sent_reasoning_.size());
        // Marked as sent before the callback runs. If the callback stops at an earlier delta, this
        // one is not offered again, because stopped_ ends all sending.
        sent_reasoning_ = now.reasoning_content;
    }
    if (extends(now.content, sent_content_)) {
        deltas.push_back({});
        deltas.back().content = now.content.substr(sent_content_.size());
        sent_content_ = now.content;
    }
    for (std::size_t i = 0; i < now.tool_calls.size(); ++i) {
        const common_chat_tool_call& call = now.tool_calls[i];
        Delta delta;
        delta.index = static_cast<int32_t>(i);
        // Calls are announced strictly in order, so i is at most sent_calls_.size() here and
        // sent_calls_[i] exists after the push. The break below keeps this true: a call that is
        // not ready also holds back those after it.
        if (i >= sent_calls_.size()) {
            // A name is sent whole: once the arguments have started, a later
            // call has started, or the output is complete.
            const bool name_done = final || i + 1 < now.tool_calls.size() || !call.arguments.empty();
            if (!name_done || call.name.empty()) break;
            sent_calls_.push_back({call.id, call.name, {}});
            delta.id = call.id;
            delta.name = call.name;
        }
        SentCall& sent = sent_calls_[i];
        // If {"a" was sent and the arguments are now {"a":1}, the delta carries :1}. Later deltas
        // of a call have its index and the new arguments, but no id or name.
        if (extends(call.arguments, sent.arguments)) {
            delta.arguments = call.arguments.substr(sent.arguments.size());
            sent.arguments = call.arguments;
        }
        if (!delta.name.empty() || !delta.arguments.empty()) deltas.push_back(std::move(delta));
    }
    const std::size_t recorded = logprobs_ != nullptr ? logprobs_->size() : 0;
    // The last tokens may have changed nothing visible; an empty delta then carries their
    // log-probabilities.
    if (final && deltas.empty() && recorded > sent_logprobs_) deltas.push_back({});
    for (std::size_t i = 0; i < deltas.size(); ++i) {
        const Delta& d = deltas[i];
        kavio_ChatDelta record{};
        // The record borrows from deltas and from logprobs below, so its pointers hold only during
        // the callback.
        record.content = d.content.c_str();
        record.reasoning_content = d.reasoning.c_str();
        record.tool_call_id = d.id.c_str();
        record.tool_name = d.name.c_str();
        record.tool_arguments = d.arguments.c_str();
        record.tool_call_index = d.index;
        std::vector<kavio_TokenLogprobs> logprobs;
        // The first delta takes all that is new, including tokens that led to no delta when they
        // came: with 3 sent and 5 recorded it carries records 3 and 4, and the other deltas carry
        // none.
        if (i == 0 && recorded > sent_logprobs_) {
            logprobs = logprobs_->view(sent_logprobs_);
            sent_logprobs_ = recorded;
            record.logprobs = logprobs.data();
            record.logprob_count = static_cast<int32_t>(logprobs.size());
        }
        if (!callback_(&record, user_data_)) {
            stopped_ = true;
            return false;
        }
    }
    return true;
}

int32_t ChatStream::finish(const std::string& text, const char* generation_finish, kavio_ChatOutput& out) {
    text_ = text;
    common_chat_msg msg;
    if (!parse(false, msg) && !parse(true, msg)) {
        KAVIO_WARN("llama_cpp: the chat output matches neither the template's format nor a part of it; "
                   "it is kept as content");
        msg = {};
        msg.content = text_;
    }
    // The result is ignored: the generation is over, and the answer is filled in even if the host
    // has stopped the stream.
    send(msg, true);

    // A generation that ended for another reason keeps that reason even if calls were parsed,
    // since the last call may be cut short.
    const bool ended_turn = generation_finish != nullptr && (std::strcmp(generation_finish, "eos") == 0 ||
                                                              std::strcmp(generation_finish, "stop_sequence") == 0);
    out.finish_reason = !msg.tool_calls.empty() && ended_turn ? "tool_calls" : generation_finish;
    out.content = copy_to_c_heap(msg.content);
    out.reasoning_content = copy_to_c_heap(msg.reasoning_content);
    if (!msg.tool_calls.empty()) {
        out.tool_calls = hand_out_calls(msg.tool_calls);
        out.tool_call_count = out.tool_calls != nullptr ? static_cast<int32_t>(msg.tool_calls.size()) : 0;
    }
    // A null from hand_out can also mean that no token was recorded; this flag tells the two
    // apart.
    bool logprobs_lacking = false;
    if (logprobs_ != nullptr) {
        out.logprobs = logprobs_->hand_out(logprobs_lacking);
        out.logprob_count = out.logprobs != nullptr ? static_cast<int32_t>(logprobs_->size()) : 0;
    }
    // The allocations are checked together at the end; those that succeeded stay in out and are
    // not freed here.
    if (out.content == nullptr || out.reasoning_content == nullptr ||
        (!msg.tool_calls.empty() && out.tool_calls == nullptr) || logprobs_lacking) {
        return KAVIO_ERROR_OUT_OF_MEMORY;
    }
    return KAVIO_OK;
}

}  // namespace kavio::llama_plugin
