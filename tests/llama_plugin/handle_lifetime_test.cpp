// A handle destroyed while a call runs inside it (from another thread, or
// from the call's own token callback or progress hook), and calls on a handle
// from inside a call on the same handle, on every model kind. Before, the
// destroy freed the model under the running call (SIGSEGV, "pure virtual
// method called", a freed model used by the outer call) and the same-handle
// call waited for the handle's lock, which its own thread held, for ever.
// Now the destroy returns KAVIO_OK, cancels the call, and the model goes when
// the call returns; the same-handle call is refused with KAVIO_ERROR_BUSY.
// Each case runs in a forked child with a time bound (call_safety.hpp).
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "call_safety.hpp"
#include "embedding_session.hpp"
#include "media_files.hpp"
#include "plugin_session.hpp"
#include "vlm_session.hpp"

namespace llama_e2e {
namespace {

const std::string kImagePrompt = "<__media__><__kavio_image__>Hello";

// Runs action on the first piece (or on none); answers true.
struct OnFirstPiece {
    // First member, so OnFirstPiece stream{lambda} fills it by position. It may be empty, in which
    // case the pieces are only counted.
    std::function<void()> action;
    int pieces = 0;

    static bool call(const char*, void* self) {
        auto& state = *static_cast<OnFirstPiece*>(self);
        // The count goes up before action runs, so action runs for the first piece only, even if
        // it leads to another call of this callback with the same state.
        if (state.pieces++ == 0 && state.action) state.action();
        return true;
    }
};

// Runs action (with the reported handle) at the first report of kind.
struct OnFirstReport {
    // Cases fill kind and action by position, so the order of these members matters.
    int32_t kind;
    std::function<void(const void*)> action;
    bool acted = false;

    static bool call(void* self, int32_t kind, const void* handle, int64_t, int64_t) {
        auto& state = *static_cast<OnFirstReport*>(self);
        if (kind == state.kind && !state.acted) {
            // Marked before action runs, because action may call the library again and a nested
            // report of the same kind would otherwise start it a second time.
            state.acted = true;
            state.action(handle);
        }
        // The hook itself always lets the work go on, so a cancelled result in a destroy case
        // comes from the destroy and not from this answer.
        return true;
    }
};

// Runs body here, or on another thread while this one waits (as a second
// host thread would act while this one is inside a call).
void here_or_there(bool another_thread, const std::function<void()>& body) {
    // The join keeps the calling thread inside its callback until body has finished. A destroy run
    // this way must therefore return without waiting for the outer call, or the two would block
    // each other.
    if (another_thread) {
        std::thread(body).join();
    } else {
        body();
    }
}

// Holds copies of what a call reported, so a check can still use them after later library calls
// have replaced the last error.
struct Outcome {
    int32_t status = KAVIO_ERROR_UNKNOWN;
    std::string finish;
    std::string error;  // the last error right after the call
};

// Takes either a text prompt or token ids: an empty tokens vector is passed as a null pointer with
// count 0, and the token cases pass a null prompt. With a null stream no callback is installed.
Outcome llm_generate(kavio_LLM* handle, const char* prompt, int32_t max_tokens, OnFirstPiece* stream,
                     const std::vector<int32_t>& tokens = {}) {
    kavio_GenerationConfig config{};
    config.max_tokens = max_tokens;
    kavio_LlmGenerateInput input{};
    input.prompt = prompt;
    input.tokens = tokens.empty() ? nullptr : tokens.data();
    input.token_count = static_cast<int32_t>(tokens.size());
    input.config = &config;
    input.on_token = stream != nullptr ? &OnFirstPiece::call : nullptr;
    input.user_data = stream;
    kavio_LlmGenerateOutput output{};
    Outcome outcome;
    outcome.status = kavio_llm_generate(handle, &input, &output);
    // Copied before any other library call on this thread can change the message, including the
    // kavio_free below.
    outcome.error = kavio_last_error_message();
    // output starts zeroed, so a call that sets no finish reason, such as a refused one, leaves
    // finish empty.
    if (output.finish_reason != nullptr) outcome.finish = output.finish_reason;
    kavio_free(output.text);
    return outcome;
}

Outcome vlm_generate_image(kavio_VLM* handle, const std::string& image, OnFirstPiece* stream) {
    // The array and the path behind it only need to live through the generate call, which runs
    // inside this function.
    const char* images[] = {image.c_str()};
    kavio_GenerationConfig config{};
    config.image_paths = images;
    config.image_count = 1;
    kavio_VlmGenerateInput input{};
    input.prompt = kImagePrompt.c_str();
    input.config = &config;
    // Installed without a null check, unlike in llm_generate, so callers must pass a real stream.
    // One with an empty action will do when nothing should happen.
    input.on_token = &OnFirstPiece::call;
    input.user_data = stream;
    kavio_VlmGenerateOutput output{};
    Outcome outcome;
    outcome.status = kavio_vlm_generate(handle, &input, &output);
    outcome.error = kavio_last_error_message();
    if (output.finish_reason != nullptr) outcome.finish = output.finish_reason;
    kavio_free(output.text);
    return outcome;
}

// 256 short texts, several passes of the embedding model.
Outcome encode_texts(kavio_Embedding* handle) {
    std::vector<std::string> texts;
    // The number at the end makes every text different.
    for (int i = 0; i < 256; ++i) texts.push_back("the cat sat on the mat " + std::to_string(i));
    std::vector<const char*> pointers;
    // Pointers are taken in a second loop, once texts has stopped growing. A push_back can move
    // the strings and leave earlier c_str pointers dangling.
    for (const std::string& text : texts) pointers.push_back(text.c_str());
    const kavio_EmbeddingEncodeTextInput input{pointers.data(), static_cast<int32_t>(pointers.size())};
    kavio_EmbeddingEncodeOutput output{};
    Outcome outcome;
    outcome.status = kavio_embedding_encode_text(handle, &input, &output);
    outcome.error = kavio_last_error_message();
    kavio_free(output.embeddings);
    return outcome;
}

// random.gguf in micro-batches of 8, so a 200-token prompt reports progress
// after its first 8 tokens.
kavio_LlmCreateInput small_batches() {
    kavio_LlmCreateInput input = create_input(fixture("random.gguf"), 256);
    // With 8 tokens at a time the 200 tokens of long_prompt need 25 passes, so a hook that acts at
    // the first report still has most of the prompt ahead of it.
    input.n_batch = 8;
    input.n_ubatch = 8;
    return input;
}

std::vector<int32_t> long_prompt() {
    std::vector<int32_t> tokens{1};
    // Adds 199 ids after the leading 1. They stay within 260 to 285: i = 1 gives 267, and i = 4
    // gives 262 because 28 wraps at 26. As 7 and 26 share no factor, all 26 ids appear before one
    // repeats.
    for (int i = 1; i < 200; ++i) tokens.push_back(260 + (i * 7) % 26);
    return tokens;
}

kavio_VLM* open_vlm(Verdict& v) {
    kavio_VlmCreateInput input = vlm_input(fixture("oracle.gguf"), fixture("mmproj_vision.gguf"));
    // Stays null if the create fails without setting it. The failure is recorded in v and the case
    // goes on, so callers get no separate signal.
    kavio_VLM* handle = nullptr;
    v.expect_status(kavio_vlm_create(&input, &handle), KAVIO_OK, "vlm create");
    return handle;
}

kavio_Embedding* open_embedding(Verdict& v) {
    kavio_EmbeddingCreateInput input = embedding_input("bert_mean.gguf");
    kavio_Embedding* handle = nullptr;
    v.expect_status(kavio_embedding_create(&input, &handle), KAVIO_OK, "embedding create");
    return handle;
}

std::string test_image() {
    const std::string path = temp_path("safety.bmp");
    write_bmp(path, 20, 12);
    return path;
}

// After the outer call returned: the handle is stale for calls and for a
// second destroy, and with the model unloaded deinit goes through.
void expect_gone(Verdict& v, const char* kind, int32_t call_status, int32_t destroy_status) {
    const std::string k = kind;
    v.expect_status(call_status, KAVIO_ERROR_INVALID_ARGUMENT, k + " call after the destroy");
    v.expect_status(destroy_status, KAVIO_ERROR_INVALID_ARGUMENT, k + " second destroy");
    // Callers pass the destroy itself as an argument, so it was the last handle call before this
    // check. The message has to be read before the deinit below, which may replace it.
    v.expect_error(k + ".destroy: handle is stale, already destroyed", k + " second destroy");
    // This ends the runtime, so the check belongs at the very end of a case.
    v.expect_status(kavio_deinit(), KAVIO_OK, "deinit once the call has returned");
}

void expect_llm_gone(Verdict& v, kavio_LLM* handle) {
    // The message of this stale call is checked before the destroy in the last line runs, because
    // that destroy leaves an error of its own. The VLM and embedding versions keep the same order.
    const int32_t call = kavio_llm_reset(handle);
    v.expect_error("llm.reset: handle is stale", "llm call after the destroy");
    expect_gone(v, "llm", call, kavio_llm_destroy(handle));
}

void expect_vlm_gone(Verdict& v, kavio_VLM* handle) {
    const int32_t call = kavio_vlm_reset(handle);
    v.expect_error("vlm.reset: handle is stale", "vlm call after the destroy");
    expect_gone(v, "vlm", call, kavio_vlm_destroy(handle));
}

void expect_embedding_gone(Verdict& v, kavio_Embedding* handle) {
    kavio_EmbeddingRuntimeStats stats{};
    // Reading the statistics serves as the stale call here, where the other two kinds use their
    // reset.
    const int32_t call = kavio_embedding_get_runtime_stats(handle, &stats);
    v.expect_error("embedding.get_runtime_stats: handle is stale", "embedding call after the destroy");
    expect_gone(v, "embedding", call, kavio_embedding_destroy(handle));
}

// A generate whose handle was destroyed during it ends as a cancelled one.
void expect_cancelled_generation(Verdict& v, const Outcome& outcome, int32_t destroy_status) {
    // Needs the status stored by the callback. It starts as KAVIO_ERROR_UNKNOWN in each case, so a
    // callback that never ran fails here too.
    v.expect_status(destroy_status, KAVIO_OK, "destroy during the call");
    // A cancelled generate still counts as a success; only the finish reason "user" tells it from
    // one that ran to its end.
    v.expect_status(outcome.status, KAVIO_OK, "the generate the destroy cancelled");
    v.expect(outcome.finish == "user", "finish reason \"" + outcome.finish + "\", expected \"user\"");
    // Calls made inside the callback may have failed on this same thread, as the refused deinit
    // does in the LLM case. Their message must not remain once the outer generate has succeeded.
    v.expect(outcome.error.empty(), "last error after the generate: " + outcome.error);
}

// --- Destroy during a running call -------------------------------------------

// The destroy comes from the first piece's token callback, itself or through
// another thread while the callback waits.
std::string llm_destroy_during_generate(bool another_thread) {
    Verdict v;
    start_runtime(v);
    kavio_LLM* handle = open_llm(v, create_input(fixture("oracle.gguf")));
    int32_t destroyed = KAVIO_ERROR_UNKNOWN;
    OnFirstPiece stream{[&] {
        // The inner lambda writes destroyed through a reference, possibly on another thread. The
        // join in here_or_there makes the value visible before the callback returns.
        here_or_there(another_thread, [&] { destroyed = kavio_llm_destroy(handle); });
        // The closed handle still holds its model: deinit refuses, naming it.
        v.expect_status(kavio_deinit(), KAVIO_ERROR_BUSY, "deinit from the callback");
        v.expect_error("runtime.deinit: cannot deinit while 1 model handle(s) remain open (1 of them "
                       "destroyed while a call on them still runs)",
                       "deinit from the callback");
    }};
    // The 0 does not ask for zero tokens: the same request, left alone, ends with "eos" at the end
    // of llm_calls_from_its_token_callback.
    const Outcome outcome = llm_generate(handle, "Hello", 0, &stream);
    expect_cancelled_generation(v, outcome, destroyed);
    expect_llm_gone(v, handle);
    return v.text();
}

std::string llm_destroy_from_its_progress_hook() {
    Verdict v;
    start_runtime(v);
    kavio_LLM* handle = open_llm(v, small_batches());
    int32_t destroyed = KAVIO_ERROR_UNKNOWN;
    // Destroys through the pointer the hook was given instead of the captured handle, so the case
    // also shows that the report carries the handle callers know. The const_cast is needed because
    // the hook receives it as const.
    OnFirstReport report{KAVIO_PROGRESS_PROMPT, [&](const void* reported) {
                             destroyed = kavio_llm_destroy(static_cast<kavio_LLM*>(const_cast<void*>(reported)));
                         }};
    kavio_set_progress(&OnFirstReport::call, &report);
    // Runs without a token callback, so the destroy can only come from the prompt report. The
    // finish reason must be "user" although the prompt was still being processed.
    const Outcome outcome = llm_generate(handle, nullptr, 6, nullptr, long_prompt());
    // Removed as soon as the call returns, since report is a local object and the hook must not
    // outlive it.
    kavio_set_progress(nullptr, nullptr);
    v.expect(report.acted, "no prompt progress was reported");
    expect_cancelled_generation(v, outcome, destroyed);
    expect_llm_gone(v, handle);
    return v.text();
}

std::string llm_destroy_during_a_long_tokenize() {
    Verdict v;
    start_runtime(v);
    kavio_LLM* handle = open_llm(v, create_input(fixture("oracle.gguf")));
    std::string text;
    while (text.size() < (std::size_t{2} << 20)) text += "Hello world, the cafe is open. ";
    int32_t tokenized = KAVIO_ERROR_UNKNOWN;
    // text, handle and tokenized are captured by reference, so the thread has to be joined before
    // this function returns, and tokenized may be read only after that join.
    std::thread caller([&] {
        const kavio_TokenizeInput input{text.c_str(), 0};
        kavio_TokenizeOutput output{};
        tokenized = kavio_llm_tokenize(handle, &input, &output);
        kavio_free(output.token_ids);
    });
    // Tokenizing 2 MiB takes seconds, far longer than this: the destroy comes
    // while the call runs (or, on a stalled machine, before it starts). A
    // tokenize cannot be cancelled; it runs to its end on the closed handle.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    v.expect_status(kavio_llm_destroy(handle), KAVIO_OK, "destroy during the tokenize");
    caller.join();
    // Both orders are allowed. If the tokenize got in first it completes with KAVIO_OK; if the
    // destroy won, the tokenize finds a stale handle and gets KAVIO_ERROR_INVALID_ARGUMENT.
    v.expect(tokenized == KAVIO_OK || tokenized == KAVIO_ERROR_INVALID_ARGUMENT,
             "tokenize ended with " + std::to_string(tokenized));
    // Comes after the join, because deinit would be refused while the closed handle still held its
    // model for the tokenize.
    expect_llm_gone(v, handle);
    return v.text();
}

std::string vlm_destroy_during_generate(bool another_thread) {
    Verdict v;
    start_runtime(v);
    kavio_VLM* handle = open_vlm(v);
    int32_t destroyed = KAVIO_ERROR_UNKNOWN;
    OnFirstPiece stream{[&] { here_or_there(another_thread, [&] { destroyed = kavio_vlm_destroy(handle); }); }};
    // The temporary path from test_image lives until this full statement ends, which covers the
    // whole generate call.
    const Outcome outcome = vlm_generate_image(handle, test_image(), &stream);
    expect_cancelled_generation(v, outcome, destroyed);
    expect_vlm_gone(v, handle);
    return v.text();
}

// The destroy comes from the progress hook of an embedding of 256 texts,
// itself (own) or through another thread.
std::string embedding_destroy_during_encode(bool own) {
    Verdict v;
    start_runtime(v);
    kavio_Embedding* handle = open_embedding(v);
    int32_t destroyed = KAVIO_ERROR_UNKNOWN;
    OnFirstReport report{KAVIO_PROGRESS_EMBEDDING, [&](const void*) {
                             // The flag is turned round here: own means the destroy runs on the
                             // hook's thread, while here_or_there asks whether to use another one.
                             here_or_there(!own, [&] { destroyed = kavio_embedding_destroy(handle); });
                         }};
    kavio_set_progress(&OnFirstReport::call, &report);
    const Outcome outcome = encode_texts(handle);
    kavio_set_progress(nullptr, nullptr);
    // Tells a hook that never fired apart from a destroy that failed, since destroyed would hold
    // an error status in both cases.
    v.expect(report.acted, "no embedding progress was reported");
    v.expect_status(destroyed, KAVIO_OK, "destroy during the encode");
    // Unlike a generate, which ends with KAVIO_OK and the finish reason "user", a cancelled encode
    // is a failure and carries an error message.
    v.expect_status(outcome.status, KAVIO_ERROR_CANCELLED, "the encode the destroy cancelled");
    // Only the prefix is fixed, so the wording after the call's name may change without breaking
    // the case.
    v.expect(outcome.error.rfind("embedding.encode_text: ", 0) == 0, "last error: " + outcome.error);
    expect_embedding_gone(v, handle);
    return v.text();
}

// --- Calls on the same handle from inside a call ------------------------------

// Each call is refused with BUSY and its own text.
void expect_refused(Verdict& v, const std::vector<std::pair<std::string, std::function<int32_t()>>>& calls) {
    for (const auto& call : calls) {
        // Runs the call and then checks its message before the next one starts. A call that waited
        // for the handle instead of refusing would block here, as its own thread is the one inside
        // the handle.
        v.expect_status(call.second(), KAVIO_ERROR_BUSY, call.first + " from inside a call on its handle");
        // The label doubles as the start of the expected message, so it must be spelled as the
        // library names the call: "llm.reset" expects "llm.reset: refused: ...".
        v.expect_error(call.first + ": refused: a call on this handle is already running on this thread",
                       call.first);
    }
}

std::string llm_calls_from_its_token_callback() {
    Verdict v;
    start_runtime(v);
    kavio_LLM* handle = open_llm(v, create_input(fixture("oracle.gguf")));
    // A second handle that is idle during the generate, used to show that the refusal applies to
    // the busy handle and not to the whole thread.
    kavio_LLM* other = open_llm(v, create_input(fixture("oracle.gguf")));
    const std::string state = temp_path("safety.state");
    OnFirstPiece stream{[&] {
        expect_refused(v, {
            {"llm.generate", [&] { return llm_generate(handle, "Hi", 1, nullptr).status; }},
            {"llm.reset", [&] { return kavio_llm_reset(handle); }},
            {"llm.save_kv_cache", [&] {
                 // Nothing in this case writes the state file. The load below must still answer
                 // BUSY, so the refusal has to come before any complaint about the path.
                 const kavio_KvCacheSaveInput input{state.c_str()};
                 return kavio_llm_save_kv_cache(handle, &input, nullptr);
             }},
            {"llm.load_kv_cache", [&] {
                 const kavio_KvCacheLoadInput input{state.c_str()};
                 return kavio_llm_load_kv_cache(handle, &input, nullptr);
             }},
            {"llm.tokenize", [&] {
                 const kavio_TokenizeInput input{"Hi", 0};
                 kavio_TokenizeOutput output{};
                 return kavio_llm_tokenize(handle, &input, &output);
             }},
            {"llm.detokenize", [&] {
                 const int32_t ids[] = {1};
                 const kavio_DetokenizeInput input{ids, 1, 0};
                 kavio_DetokenizeOutput output{};
                 return kavio_llm_detokenize(handle, &input, &output);
             }},
            {"llm.get_runtime_stats", [&] {
                 kavio_LlmRuntimeStats stats{};
                 return kavio_llm_get_runtime_stats(handle, &stats);
             }},
            {"llm.get_model_info", [&] {
                 kavio_LlmModelInfo info{};
                 return kavio_llm_get_model_info(handle, &info);
             }},
            {"llm.apply_chat_template", [&] {
                 const kavio_ChatMessage message{"user", "Hi"};
                 const kavio_LlmApplyChatTemplateInput input{&message, 1, nullptr, false, true};
                 kavio_LlmApplyChatTemplateOutput output{};
                 return kavio_llm_apply_chat_template(handle, &input, &output);
             }},
        });
        // Another handle works as from anywhere, and its failure stays its own.
        const kavio_TokenizeInput text{"Hi", 0};
        kavio_TokenizeOutput tokens{};
        v.expect_status(kavio_llm_tokenize(other, &text, &tokens), KAVIO_OK, "tokenize on another handle");
        kavio_free(tokens.token_ids);
        // A flag bit the tokenizer does not know, chosen to make a call on the idle handle fail
        // with a message other than the refusal.
        const kavio_TokenizeInput bad_flags{"Hi", 0x80u};
        v.expect_status(kavio_llm_tokenize(other, &bad_flags, &tokens), KAVIO_ERROR_INVALID_ARGUMENT,
                        "a refused tokenize on another handle");
        v.expect_error("llm.tokenize: unknown flag bits", "a refused tokenize on another handle");
        // Cancel stays allowed and stops the running call.
        v.expect_status(kavio_llm_cancel(handle), KAVIO_OK, "cancel from the callback");
    }};
    const Outcome outcome = llm_generate(handle, "Hello", 0, &stream);
    v.expect_status(outcome.status, KAVIO_OK, "the generate whose callback made the calls");
    v.expect(outcome.finish == "user", "finish reason \"" + outcome.finish + "\" after the cancel");
    // About ten calls failed inside the callback on this thread, yet the outer generate must end
    // with an empty last error.
    v.expect(outcome.error.empty(), "the failures inside left \"" + outcome.error + "\" on the generate");
    // The handle is intact.
    v.expect_status(kavio_llm_reset(handle), KAVIO_OK, "reset after");
    // Ending with "eos" shows that the earlier cancel does not carry over to the next generate on
    // the handle.
    const Outcome again = llm_generate(handle, "Hello", 0, nullptr);
    v.expect_status(again.status, KAVIO_OK, "generate after");
    v.expect(again.finish == "eos", "finish reason after: " + again.finish);
    return v.text();
}

std::string llm_generate_from_its_progress_hook() {
    Verdict v;
    start_runtime(v);
    kavio_LLM* handle = open_llm(v, small_batches());
    // The nested generate is tried while the prompt is still being processed, a different point of
    // the outer call from the token callback case.
    OnFirstReport report{KAVIO_PROGRESS_PROMPT, [&](const void*) {
                             expect_refused(v, {{"llm.generate", [&] {
                                                     return llm_generate(handle, "Hi", 1, nullptr).status;
                                                 }}});
                         }};
    kavio_set_progress(&OnFirstReport::call, &report);
    const Outcome outcome = llm_generate(handle, nullptr, 2, nullptr, long_prompt());
    kavio_set_progress(nullptr, nullptr);
    v.expect(report.acted, "no prompt progress was reported");
    // The refused inner call must leave the outer one untouched: it finishes with KAVIO_OK and an
    // empty last error.
    v.expect_status(outcome.status, KAVIO_OK, "the generate whose hook called it again");
    v.expect(outcome.error.empty(), "last error after the generate: " + outcome.error);
    return v.text();
}

std::string vlm_calls_from_its_token_callback() {
    Verdict v;
    start_runtime(v);
    kavio_VLM* handle = open_vlm(v);
    const std::string image = test_image();
    OnFirstPiece stream{[&] {
        expect_refused(v, {
            {"vlm.generate", [&] {
                 // vlm_generate_image always installs a callback, so it needs a stream object even
                 // though the refused call should deliver no piece.
                 OnFirstPiece none;
                 return vlm_generate_image(handle, image, &none).status;
             }},
            {"vlm.reset", [&] { return kavio_vlm_reset(handle); }},
        });
    }};
    const Outcome outcome = vlm_generate_image(handle, image, &stream);
    v.expect_status(outcome.status, KAVIO_OK, "the generate whose callback made the calls");
    v.expect(outcome.error.empty(), "last error after the generate: " + outcome.error);
    // The reset that was refused inside the callback succeeds once the generate has returned, so
    // the busy state ends with the call.
    v.expect_status(kavio_vlm_reset(handle), KAVIO_OK, "reset after");
    return v.text();
}

std::string embedding_calls_from_its_progress_hook() {
    Verdict v;
    start_runtime(v);
    kavio_Embedding* handle = open_embedding(v);
    OnFirstReport report{KAVIO_PROGRESS_EMBEDDING, [&](const void*) {
                             expect_refused(v, {
                                 {"embedding.encode_text", [&] { return encode_texts(handle).status; }},
                                 {"embedding.tokenize", [&] {
                                      const kavio_TokenizeInput input{"cat", 0};
                                      kavio_TokenizeOutput output{};
                                      return kavio_embedding_tokenize(handle, &input, &output);
                                  }},
                             });
                         }};
    kavio_set_progress(&OnFirstReport::call, &report);
    // The outer and the nested encode use the same helper, but each builds its own texts, so the
    // inner one cannot disturb the input of the outer.
    const Outcome outcome = encode_texts(handle);
    kavio_set_progress(nullptr, nullptr);
    v.expect(report.acted, "no embedding progress was reported");
    // Contrast with the destroy case, where the encode ends with KAVIO_ERROR_CANCELLED: a refused
    // call must not cancel anything.
    v.expect_status(outcome.status, KAVIO_OK, "the encode whose hook called it again");
    v.expect(outcome.error.empty(), "last error after the encode: " + outcome.error);
    return v.text();
}

// Lambdas without captures fix the bool of the shared bodies. Its meaning differs: true is another
// thread for the LLM and VLM bodies, but the hook's own thread for the embedding body.
const SafetyCase kCases[] = {
    {"LlmDestroyFromAnotherThread", [] { return llm_destroy_during_generate(true); }},
    {"LlmDestroyFromItsTokenCallback", [] { return llm_destroy_during_generate(false); }},
    {"LlmDestroyFromItsProgressHook", llm_destroy_from_its_progress_hook},
    {"LlmDestroyDuringALongTokenize", llm_destroy_during_a_long_tokenize},
    {"VlmDestroyFromAnotherThread", [] { return vlm_destroy_during_generate(true); }},
    {"VlmDestroyFromItsTokenCallback", [] { return vlm_destroy_during_generate(false); }},
    {"EmbeddingDestroyFromAnotherThread", [] { return embedding_destroy_during_encode(false); }},
    {"EmbeddingDestroyFromItsProgressHook", [] { return embedding_destroy_during_encode(true); }},
    {"LlmCallsFromItsTokenCallback", llm_calls_from_its_token_callback},
    {"LlmGenerateFromItsProgressHook", llm_generate_from_its_progress_hook},
    {"VlmCallsFromItsTokenCallback", vlm_calls_from_its_token_callback},
    {"EmbeddingCallsFromItsProgressHook", embedding_calls_from_its_progress_hook},
};

class HandleLifetime : public ::testing::TestWithParam<SafetyCase> {};

// A new scenario needs only a body and a row in kCases; this single test runs each row as a test
// of its own.
TEST_P(HandleLifetime, EndsWithItsDocumentedStatus) { run_case(GetParam().body); }

INSTANTIATE_TEST_SUITE_P(Cases, HandleLifetime, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SafetyCase>& info) {
                             // The case name becomes the last part of the test name, as in
                             // Cases/HandleLifetime.EndsWithItsDocumentedStatus/LlmDestroyDuringALongTokenize.
                             // GoogleTest requires these names to be unique and made of letters,
                             // digits and underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace llama_e2e
