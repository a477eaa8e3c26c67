// kavio_llm_chat and kavio_vlm_chat end to end on the oracle model: tool calls
// under the template's grammar (a required call is valid even from a model
// that never calls tools by itself), the answer and its streamed deltas, the
// bounds of every input, and log-probabilities against llama.cpp's own
// logits.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include <llama.h>
#include <nlohmann/json.hpp>

#include "media_files.hpp"
#include "oracle_chain.hpp"
#include "vlm_session.hpp"

namespace llama_e2e {
namespace {

namespace fx = kavio::fixtures;
using nlohmann::json;

// Each function has one required property and forbids others, so valid arguments have exactly one
// member. The values are an enum or a boolean, which lets expect_valid_call() check them exactly.
const char* const kTools = R"([
  {"type": "function", "function": {"name": "get_weather", "description": "Current weather of a city",
   "parameters": {"type": "object", "properties": {"city": {"type": "string", "enum": ["Paris", "Oslo"]}},
                  "required": ["city"], "additionalProperties": false}}},
  {"type": "function", "function": {"name": "get_time", "description": "Current time in a zone",
   "parameters": {"type": "object", "properties": {"utc": {"type": "boolean"}},
                  "required": ["utc"], "additionalProperties": false}}}])";

const char* const kQuestion = R"([{"role": "user", "content": "What is the weather in Paris?"}])";

// After the template's "<|im_start|>assistant\n" the oracle starts its chain.
const std::string kOracleAnswer = std::string(" ") + fx::kChainText;

// What the deltas carried, put together.
struct Streamed {
    std::string content;
    std::string reasoning;
    json calls = json::array();  // {"id", "name", "arguments"}
    // Goes up together with the size of calls, so a name sent twice would show up as an extra
    // call.
    int names_sent = 0;
    int logprobs = 0;
};

bool collect(const kavio_ChatDelta* d, void* user_data) {
    auto& s = *static_cast<Streamed*>(user_data);
    s.content += d->content;
    s.reasoning += d->reasoning_content;
    s.logprobs += d->logprob_count;
    if (d->tool_call_index >= 0) {
        // A non-empty name marks the first delta of a call. It opens an entry with empty
        // arguments, and the common lines below append this delta's own fragment.
        if (d->tool_name[0] != '\0') {
            ++s.names_sent;
            s.calls.push_back({{"id", d->tool_call_id}, {"name", d->tool_name}, {"arguments", ""}});
        }
        // Throws if arguments arrive for a call whose name has not been sent, so a wrong order
        // cannot pass unnoticed.
        json& call = s.calls.at(static_cast<size_t>(d->tool_call_index));
        call["arguments"] = call["arguments"].get<std::string>() + d->tool_arguments;
    }
    return true;
}

// Copies of everything the tests look at, so a result stays usable after chat() has freed the
// plugin's buffers.
struct Chat {
    int32_t status = KAVIO_ERROR_UNKNOWN;
    std::string content;
    std::string reasoning;
    json calls = json::array();
    std::string finish;
    std::string raw;
    int64_t generated = 0;
    std::vector<kavio_TokenLogprobs> logprobs;  // pointers dangle: counts and values only
    // One entry per element of logprobs, in the same order, holding the (token, logprob) pairs
    // that the copied structs can no longer reach.
    std::vector<std::vector<std::pair<int32_t, float>>> top;
    std::vector<int32_t> top_counts;
    Streamed streamed;
};

struct ChatRequest {
    const char* messages = kQuestion;
    // Takes precedence over messages in chat(), so a test that sets it need not clear the default
    // question.
    const char* prompt = nullptr;
    const char* tools = nullptr;
    const char* tool_choice = nullptr;
    bool stream = false;
    bool logprobs = false;
    int32_t top_logprobs = 0;
    int32_t max_tokens = 1024;  // a weak model fills every space the grammar allows
    bool parallel = false;
};

// The handle type is deduced from both the handle and the function pointer, so the same code
// drives kavio_llm_chat and kavio_vlm_chat and mixing the two does not compile.
template <typename Handle>
Chat chat(Handle* handle, const ChatRequest& r, int32_t (*call)(Handle*, const kavio_ChatInput*, kavio_ChatOutput*),
          const kavio_GenerationConfig* config = nullptr) {
    kavio_GenerationConfig own{};
    // The request's max_tokens matters only when no config is passed. With one, such as the image
    // test's limit of 8, the 1024 of the request is ignored.
    own.max_tokens = r.max_tokens;
    kavio_ChatInput input{};
    // The plugin accepts exactly one of the two inputs, and messages has a default, so it must be
    // withheld when a prompt is set.
    input.messages = r.prompt != nullptr ? nullptr : r.messages;
    input.prompt = r.prompt;
    input.tools = r.tools;
    input.tool_choice = r.tool_choice;
    input.config = config != nullptr ? config : &own;
    input.logprobs = r.logprobs;
    input.top_logprobs = r.top_logprobs;
    input.parallel_tool_calls = r.parallel;
    Chat result;
    if (r.stream) {
        input.on_delta = collect;
        // Points into the local result, which stays in place until the call has returned.
        input.user_data = &result.streamed;
    }
    kavio_ChatOutput out{};
    result.status = call(handle, &input, &out);
    // A refused call must hand out nothing that needs freeing. The two checks stand for that, and
    // the early return then skips both the copying and the frees.
    if (result.status != KAVIO_OK) {
        EXPECT_EQ(out.content, nullptr);
        EXPECT_EQ(out.generation.text, nullptr);
        return result;
    }
    result.content = out.content;
    result.reasoning = out.reasoning_content;
    for (int32_t i = 0; i < out.tool_call_count; ++i) {
        result.calls.push_back({{"id", out.tool_calls[i].id},
                                {"name", out.tool_calls[i].name},
                                {"arguments", out.tool_calls[i].arguments}});
    }
    result.finish = out.finish_reason;
    result.raw = out.generation.text;
    result.generated = out.generation.generated_tokens;
    for (int32_t i = 0; i < out.logprob_count; ++i) {
        result.logprobs.push_back(out.logprobs[i]);
        // Added even when there are no alternatives, so that top[i] always belongs to logprobs[i].
        result.top.emplace_back();
        for (int32_t j = 0; j < out.logprobs[i].top_count; ++j) {
            // Copied by value, because the array behind top is not read again once the buffers are
            // freed.
            result.top.back().emplace_back(out.logprobs[i].top[j].token, out.logprobs[i].top[j].logprob);
        }
    }
    // Nothing may read the output from here on; all the strings, calls and alternatives have been
    // copied above.
    kavio_free(out.content);
    kavio_free(out.reasoning_content);
    kavio_free(out.tool_calls);
    kavio_free(out.logprobs);
    kavio_free(out.generation.text);
    return result;
}

Chat llm_chat(kavio_LLM* handle, const ChatRequest& r) { return chat(handle, r, kavio_llm_chat); }

// The arguments of a call parse as JSON and match its function's parameters.
void expect_valid_call(const json& call) {
    // The arguments are a JSON text inside a JSON string and need a parse of their own, which
    // throws if the text is cut off or malformed.
    const json arguments = json::parse(call["arguments"].get<std::string>());
    ASSERT_TRUE(arguments.is_object()) << call.dump();
    ASSERT_EQ(arguments.size(), 1u) << call.dump();
    if (call["name"] == "get_weather") {
        // The key is asserted first because operator[] on a const json object is undefined for a
        // missing key.
        ASSERT_TRUE(arguments.contains("city")) << call.dump();
        EXPECT_TRUE(arguments["city"] == "Paris" || arguments["city"] == "Oslo") << call.dump();
    } else {
        // Any name other than the two in kTools ends the check here.
        ASSERT_EQ(call["name"], "get_time");
        ASSERT_TRUE(arguments.contains("utc")) << call.dump();
        EXPECT_TRUE(arguments["utc"].is_boolean()) << call.dump();
    }
}

using ChatTools = VlmSession;

TEST_F(ChatTools, RequiredToolChoiceGivesAValidCallWholeAndStreamed) {
    kavio_LLM* handle = load("oracle_tools.gguf");
    ASSERT_NE(handle, nullptr);
    // Both ways must satisfy the same checks; streaming only adds the comparison of the deltas
    // with the final answer.
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "whole");
        ChatRequest r;
        r.tools = kTools;
        r.tool_choice = "required";
        r.stream = stream;
        const Chat c = llm_chat(handle, r);
        ASSERT_EQ(c.status, KAVIO_OK) << kavio_last_error_message() << "\n" << captured_text();
        EXPECT_EQ(c.finish, "tool_calls") << c.raw;
        ASSERT_EQ(c.calls.size(), 1u) << c.raw;
        expect_valid_call(c.calls[0]);
        EXPECT_TRUE(std::regex_match(c.calls[0]["id"].get<std::string>(), std::regex("[A-Za-z0-9]{9}")));
        // Nothing but the grammar's spaces before the call.
        const size_t call = c.raw.find("<tool_call>");
        ASSERT_NE(call, std::string::npos) << c.raw;
        // The first character that is not white space must be the one that opens the tag, so any
        // prose before the call would fail.
        EXPECT_EQ(c.raw.find_first_not_of(" \t\n"), call) << c.raw;
        if (stream) {
            EXPECT_EQ(c.streamed.names_sent, 1);
            // Compares id, name and joined arguments at once. The arguments are strings here, so
            // even their spacing must agree.
            EXPECT_EQ(c.streamed.calls, c.calls);
            EXPECT_EQ(c.streamed.content, c.content);
        }
    }
}

TEST_F(ChatTools, NamedFunctionIsTheOneCalled) {
    kavio_LLM* handle = load("oracle_tools.gguf");
    ASSERT_NE(handle, nullptr);
    ChatRequest r;
    r.tools = kTools;
    // The question is about the weather and get_weather is listed first, so only the tool choice
    // can lead to get_time.
    r.tool_choice = R"({"type": "function", "function": {"name": "get_time"}})";
    const Chat c = llm_chat(handle, r);
    ASSERT_EQ(c.status, KAVIO_OK) << kavio_last_error_message();
    ASSERT_EQ(c.calls.size(), 1u) << c.raw;
    EXPECT_EQ(c.calls[0]["name"], "get_time");
    expect_valid_call(c.calls[0]);
}

// The oracle never starts a call by itself: with "auto" the lazy grammar
// waits for a trigger that never comes and the answer is the oracle's text
// (the parser of a chat that may call tools drops the space it starts
// with); with "none" the same, and tools may also be left out.
TEST_F(ChatTools, AutoAndNoneLeaveTheAnswerUnconstrained) {
    kavio_LLM* handle = load("oracle_tools.gguf");
    ASSERT_NE(handle, nullptr);
    // The cast gives all three elements the type const char*; a bare nullptr would keep the list's
    // type from being deduced. Null stands for a request with neither tools nor a choice.
    for (const char* choice : {"auto", "none", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(choice != nullptr ? choice : "no tools");
        ChatRequest r;
        r.tools = choice != nullptr ? kTools : nullptr;
        r.tool_choice = choice;
        r.stream = true;
        const Chat c = llm_chat(handle, r);
        ASSERT_EQ(c.status, KAVIO_OK) << kavio_last_error_message();
        // Only "auto" loses the leading space, and only in the parsed content. The raw text
        // checked below keeps it in all three cases.
        const std::string answer = choice != nullptr && std::string(choice) == "auto" ? fx::kChainText : kOracleAnswer;
        EXPECT_EQ(c.content, answer);
        EXPECT_EQ(c.raw, kOracleAnswer);
        EXPECT_EQ(c.streamed.content, answer);
        EXPECT_TRUE(c.calls.empty());
        EXPECT_EQ(c.finish, "eos");
    }
}

TEST_F(ChatTools, ATemplateWithoutToolsRefusesThemNamingIt) {
    kavio_LLM* handle = load("oracle.gguf");
    ASSERT_NE(handle, nullptr);
    ChatRequest r;
    r.tools = kTools;
    const Chat refused = llm_chat(handle, r);
    // Refused as unsupported, not as an invalid argument: the tools themselves are well formed and
    // accepted with the other model.
    EXPECT_EQ(refused.status, KAVIO_ERROR_NOT_SUPPORTED);
    EXPECT_NE(std::string(kavio_last_error_message()).find("the model's chat template ('{% for message in"),
              std::string::npos)
        << kavio_last_error_message();
    EXPECT_NE(std::string(kavio_last_error_message()).find("takes no tools"), std::string::npos);
    // Without tools the same template answers.
    r.tools = nullptr;
    // Clearing the tools is the only change to the request, so they alone caused the refusal.
    const Chat answered = llm_chat(handle, r);
    ASSERT_EQ(answered.status, KAVIO_OK) << kavio_last_error_message();
    EXPECT_EQ(answered.content, kOracleAnswer);
}

struct Refusal {
    const char* name;
    ChatRequest request;
    const char* limit;  // part of the log line naming the limit
};

// For depth 65 this writes 63 opening and 63 closing brackets, and with the two outer levels that
// is one more than the 64 allowed. The depth must be at least 2, since a negative count would
// become a huge size.
std::string nested_messages(int depth) {
    // The outer array and the message object are two of the levels.
    std::string content(static_cast<size_t>(depth - 2), '[');
    content += std::string(static_cast<size_t>(depth - 2), ']');
    return R"([{"role": "user", "content": "x", "extra": )" + content + "}]";
}

// The names f0, f1 and so on are all different, so a duplicate cannot be the reason for a refusal.
// A count of 129 is one over the limit.
std::string many_tools(int count) {
    json tools = json::array();
    for (int i = 0; i < count; ++i) {
        tools.push_back({{"type", "function"}, {"function", {{"name", "f" + std::to_string(i)}}}});
    }
    return tools.dump();
}

// Builds one tool with the properties p0, p1 and so on; 257 of them is one over the limit for a
// single object.
std::string wide_schema_tool(int properties) {
    json props = json::object();
    for (int i = 0; i < properties; ++i) props["p" + std::to_string(i)] = {{"type", "integer"}};
    return json::array({{{"type", "function"},
                         {"function", {{"name", "wide"}, {"parameters", {{"type", "object"}, {"properties", props}}}}}}})
        .dump();
}

TEST_F(ChatTools, EveryBoundIsRefusedWithALineNamingIt) {
    kavio_LLM* handle = load("oracle_tools.gguf");
    ASSERT_NE(handle, nullptr);
    const std::string deep = nested_messages(65);
    const std::string tools_129 = many_tools(129);
    const std::string wide = wide_schema_tool(257);
    // 32 << 20 is 33554432, the limit itself, and the two brackets added below make the text two
    // bytes longer. It is still valid JSON, an empty array, so only its size can be refused.
    const std::string huge(std::size_t{32} << 20, ' ');
    const std::string huge_messages = "[" + huge + "]";
    // The requests are filled in below by index, so a new row belongs at the end or the indexes
    // must move with it. The strings behind the c_str() pointers are declared above and outlive
    // the loop.
    std::vector<Refusal> cases = {
        {"top_logprobs", {}, "top_logprobs 21 is outside 0..20"},
        {"messages depth", {}, "messages nest deeper than 64 levels"},
        {"tool count", {}, "tools has 129 entries, more than the limit of 128"},
        {"schema size", {}, "JSON Schema object has more than 256 properties"},
        {"messages size", {}, "messages is longer than 33554432 bytes"},
        {"messages and prompt", {}, "give exactly one of messages and prompt"},
        {"malformed messages", {}, "messages is not valid JSON"},
        {"unknown role", {}, "has the unknown role 'robot'"},
        {"unknown function", {}, "names the function 'nope', which is not among the tools"},
        {"required without tools", {}, "tool_choice requires a call, but no tools are given"},
    };
    // The logprobs flag stays off: the range is checked even when no log-probabilities are asked
    // for.
    cases[0].request.top_logprobs = 21;
    cases[1].request.messages = deep.c_str();
    cases[2].request.tools = tools_129.c_str();
    cases[3].request.tools = wide.c_str();
    cases[4].request.messages = huge_messages.c_str();
    cases[5].request.prompt = "Hello";
    cases[5].request.messages = kQuestion;
    // The closing bracket of the array is left out on purpose.
    cases[6].request.messages = R"([{"role": "user", "content": "x"})";
    cases[7].request.messages = R"([{"role": "robot", "content": "x"}])";
    cases[8].request.tools = kTools;
    cases[8].request.tool_choice = R"({"type": "function", "function": {"name": "nope"}})";
    cases[9].request.tool_choice = "required";
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a line logged for an earlier case could satisfy the search below.
        clear_log();
        kavio_GenerationConfig config{};
        // Filled by hand instead of through chat(), which drops the messages whenever a prompt is
        // set and so could never send both.
        kavio_ChatInput input{};
        input.messages = c.request.messages;
        input.prompt = c.request.prompt;
        input.tools = c.request.tools;
        input.tool_choice = c.request.tool_choice;
        input.top_logprobs = c.request.top_logprobs;
        input.config = &config;
        kavio_ChatOutput out{};
        EXPECT_EQ(kavio_llm_chat(handle, &input, &out), KAVIO_ERROR_INVALID_ARGUMENT);
        // All the cases share one status, so the logged line is what tells which limit was met.
        EXPECT_NE(captured_text().find(c.limit), std::string::npos) << captured_text();
    }
}

// log_softmax of the logits at each step, as llama.cpp itself computes them
// for the oracle model on the same tokens.
std::vector<std::vector<double>> reference_logprobs(const std::vector<llama_token>& prompt, int steps,
                                                    std::vector<llama_token>& chosen) {
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    llama_model* model = llama_model_load_from_file(fixture("oracle.gguf").c_str(), mp);
    llama_context_params cp = llama_context_default_params();
    // Room enough for this use: two prompt tokens and three fed back make five.
    cp.n_ctx = 64;
    llama_context* context = llama_init_from_model(model, cp);
    const int n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
    std::vector<llama_token> next = prompt;
    std::vector<std::vector<double>> steps_out;
    for (int s = 0; s < steps; ++s) {
        // The first round decodes the whole prompt. Later rounds pass just the newest token,
        // because the context keeps the earlier ones. The batch points into next, which therefore
        // must not change until the decode is done.
        llama_decode(context, llama_batch_get_one(next.data(), static_cast<int32_t>(next.size())));
        const float* logits = llama_get_logits_ith(context, -1);
        // Subtracting the largest logit makes the biggest exponent 0, so exp() cannot overflow.
        // For logits 2 and 0 the sum is 1 + 0.135 = 1.135, and the results are -0.127 and -2.127.
        double max = logits[0];
        for (int i = 0; i < n_vocab; ++i) max = std::max(max, static_cast<double>(logits[i]));
        double sum = 0;
        for (int i = 0; i < n_vocab; ++i) sum += std::exp(logits[i] - max);
        std::vector<double> lp(static_cast<size_t>(n_vocab));
        llama_token best = 0;
        for (int i = 0; i < n_vocab; ++i) {
            lp[static_cast<size_t>(i)] = logits[i] - max - std::log(sum);
            // The strict comparison keeps the lowest id on a tie. This is the greedy choice that
            // the tested chat has to match.
            if (logits[i] > logits[best]) best = i;
        }
        steps_out.push_back(std::move(lp));
        chosen.push_back(best);
        // Feeds the choice back, so each step's reference depends on all the choices before it.
        next = {best};
    }
    // The context refers to the model and has to go first.
    llama_free(context);
    llama_model_free(model);
    return steps_out;
}

TEST_F(ChatTools, LogprobsAreTheRawLogSoftmaxWithSortedAlternatives) {
    kavio_LLM* handle = load("oracle.gguf");
    ASSERT_NE(handle, nullptr);
    ChatRequest r;
    // A raw prompt bypasses the chat template, so its tokens are few and can be written out for
    // the reference below.
    r.prompt = "Hello";
    r.logprobs = true;
    r.top_logprobs = 5;
    r.max_tokens = 4;
    r.stream = true;
    const Chat c = llm_chat(handle, r);
    ASSERT_EQ(c.status, KAVIO_OK) << kavio_last_error_message();
    EXPECT_EQ(c.content, " world, the caf");
    ASSERT_EQ(c.logprobs.size(), 4u);
    // The counts in the deltas must add up to one entry for each of the four tokens, none lost or
    // repeated by streaming.
    EXPECT_EQ(c.streamed.logprobs, 4);

    std::vector<llama_token> chosen;
    // These two ids have to be what the model's tokenizer makes of "Hello"; with other tokens
    // every value below would differ.
    const auto reference = reference_logprobs({fx::kBosId, fx::kChainStartId}, 4, chosen);
    for (size_t step = 0; step < 4; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        EXPECT_EQ(c.logprobs[step].chosen.token, chosen[step]);
        EXPECT_NEAR(c.logprobs[step].chosen.logprob, reference[step][static_cast<size_t>(chosen[step])], 1e-4);
        ASSERT_EQ(c.top[step].size(), 5u);
        // The chosen token is itself among the alternatives and leads them, as the most likely
        // one.
        EXPECT_EQ(c.top[step][0].first, chosen[step]);
        for (size_t j = 0; j < 5; ++j) {
            // Looked up by token id and not by rank, so two alternatives with nearly equal values
            // may swap places without failing.
            EXPECT_NEAR(c.top[step][j].second, reference[step][static_cast<size_t>(c.top[step][j].first)], 1e-4);
            // Equal neighbours are allowed; only a rise would break the order.
            if (j > 0) {
                EXPECT_LE(c.top[step][j].second, c.top[step][j - 1].second);
            }
        }
    }
    // The chat form reports one entry per generated token too.
    ChatRequest messages;
    // top_logprobs stays 0, so each generated token has an entry but its list of alternatives is
    // empty.
    messages.logprobs = true;
    const Chat answered = llm_chat(handle, messages);
    ASSERT_EQ(answered.status, KAVIO_OK);
    EXPECT_EQ(static_cast<int64_t>(answered.logprobs.size()), answered.generated);
    EXPECT_TRUE(answered.top.at(0).empty());
}

TEST_F(ChatTools, VlmChatTakesImagePartsWhileAnLlmRefusesThem) {
    // The part only marks where an image goes. The picture comes from the config's image_paths, so
    // the URL is never a real address.
    const char* image_message =
        R"([{"role": "user", "content": [{"type": "text", "text": "What is this?"},
            {"type": "image_url", "image_url": {"url": "ignored"}}]}])";
    kavio_LLM* llm = load("oracle_tools.gguf");
    ASSERT_NE(llm, nullptr);
    ChatRequest r;
    r.messages = image_message;
    EXPECT_EQ(llm_chat(llm, r).status, KAVIO_ERROR_NOT_SUPPORTED);

    kavio_VLM* vlm = load_vlm("mmproj_vision.gguf");
    ASSERT_NE(vlm, nullptr);
    const std::string image = media("chat.bmp");
    write_bmp(image, 16, 16);
    // The config stores bare pointers to this array and to the string behind it, so both must live
    // through the two calls below.
    const char* paths[] = {image.c_str()};
    kavio_GenerationConfig config{};
    config.max_tokens = 8;
    config.image_paths = paths;
    config.image_count = 1;
    const Chat c = chat(vlm, r, kavio_vlm_chat, &config);
    ASSERT_EQ(c.status, KAVIO_OK) << kavio_last_error_message();
    EXPECT_GT(c.generated, 0);
    // Without tools or reasoning in the output, parsing must leave the text as it was generated.
    EXPECT_EQ(c.content, c.raw);
    // The image's file is what the part stands for: none given is a mismatch.
    config.image_count = 0;
    // The path is still set, but the count decides: one image part against zero files.
    EXPECT_EQ(chat(vlm, r, kavio_vlm_chat, &config).status, KAVIO_ERROR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace llama_e2e
