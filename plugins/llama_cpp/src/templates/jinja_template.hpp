// Chat templates rendered with llama.cpp's own Jinja engine (common/jinja),
// for the templates llama.cpp's built-in formats do not recognise. The engine
// throws C++ exceptions and recurses as deep as the template nests: it only
// runs on a thread of its own (run_on_large_stack), after the template's
// shape was checked (check_jinja_shape), and nothing it throws leaves this
// file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <llama.h>

namespace jinja {
struct program;
}

namespace kavio::llama_plugin {

// Longest rendering accepted, in bytes (PROMPT_TOO_LONG above it).
inline constexpr std::size_t kMaxRenderedChatBytes = 64u * 1024 * 1024;

// Most values one range() call of a template may make: each is a value
// object of the engine, so an unbounded range would fill the memory.
inline constexpr int64_t kMaxJinjaRangeValues = 1 << 20;

// Most work that loops and macro calls may do in one use of the engine (one
// rendering, or all the renderings llama.cpp's chat code makes of a
// template to render one chat with tools), in units:
// the engine has no limit of its own, nested loops multiply, and it copies
// every variable in scope for each item of a loop before the first
// iteration runs. With N the names the template's set, for, macro, call,
// import and from tags bind (a bound on the variables a scope holds), a loop
// that starts charges its items times (N + 2 per token of its for tag + 32);
// each iteration and macro call charges N + 2 per token of its body + 32. A
// unit is about one variable copied, a third of a microsecond or more: the
// limit lets the longest chats llama.cpp's shipped templates are given
// (hundreds of turns) render; kMaxJinjaCpuMs ends a rendering that is slow
// for any reason the units miss.
inline constexpr int64_t kMaxJinjaWork = 1 << 25;

// Bytes the values a rendering makes may take in all (strings counted with
// the engine's parts, see jinja_limits.hpp): kMaxJinjaBytes plus
// kJinjaBytesPerInputByte for each byte of the messages' roles and text.
inline constexpr int64_t kMaxJinjaBytes = int64_t{64} << 20;
inline constexpr int64_t kJinjaBytesPerInputByte = 8;

// How many times slower a sanitizer build runs the engine: its CPU bound
// grows with it, so that what renders in a normal build renders there too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int64_t kJinjaSanitizerSlowdown = 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr int64_t kJinjaSanitizerSlowdown = 10;
#else
inline constexpr int64_t kJinjaSanitizerSlowdown = 1;
#endif
#else
inline constexpr int64_t kJinjaSanitizerSlowdown = 1;
#endif

// CPU time of the engine's thread a rendering may use, in milliseconds: the
// bound of whatever the units above do not count (4 s in a normal build). It
// lies past what kMaxJinjaWork allows of cheap units (about 1.6 s on a 2-core
// EPYC), so that what a template may do does not hang on the machine's speed:
// a 301-turn chat through the shipped template that looks back over the chat
// at each turn takes 0.8 s there.
inline constexpr int64_t kMaxJinjaCpuMs = 4000 * kJinjaSanitizerSlowdown;

// Stack that macro calls may use, in bytes, of the engine thread's
// kLargeStackBytes: the engine lets a macro call itself without limit.
inline constexpr std::size_t kMaxJinjaMacroStackBytes = 32u * 1024 * 1024;

// What the template sees of the vocabulary, as llama.cpp's server passes it:
// the BOS and EOS texts (bos_token, eos_token; empty when the vocabulary has
// none), and whether tokenizing adds BOS or EOS (then a rendering that
// starts with the BOS text or ends with the EOS text loses it, so that the
// prompt is not given the token twice).
struct JinjaVocabulary {
    std::string bos_text;
    std::string eos_text;
    bool adds_bos = false;
    bool adds_eos = false;
};

// A status and, on success, the rendering; on failure, why (the engine's
// message or the limit exceeded), fit for a log line.
struct JinjaOutcome {
    int32_t status = 0;
    std::string text;
};

// Runs work on the engine's thread (run_on_large_stack) and turns what the
// engine throws into an outcome: raise_exception() is INVALID_ARGUMENT with
// its message, a lack of memory OUT_OF_MEMORY, anything else NOT_SUPPORTED
// with the engine's message on one line. Every use of the engine (parsing,
// rendering, freeing a syntax tree) goes through here.
JinjaOutcome run_jinja_work(const std::function<JinjaOutcome()>& work) noexcept;

// Only inside run_jinja_work: checks source against kMaxJinjaTemplateBytes
// and check_jinja_shape and parses it into program with the bounds above
// built in: its first statement puts range() (kMaxJinjaRangeValues) and the
// work count (kMaxJinjaWork, kMaxJinjaMacroStackBytes) into whatever context
// runs it, and its operations that grow values charge their bytes, both to
// the RenderLimits the use of the engine sets up (a rendering without them
// fails), so every rendering of the program is bounded, also those that
// llama.cpp's chat code makes. lexed_source is the source as the engine
// keeps it. KAVIO_OK, or NOT_SUPPORTED with the limit exceeded.
JinjaOutcome parse_bounded_program(const std::string& source, jinja::program& program,
                                   std::string& lexed_source);

class JinjaTemplate {
public:
    // Checks source against kMaxJinjaTemplateBytes and check_jinja_shape,
    // parses it and asks the engine which message content it takes (plain
    // text or typed parts). KAVIO_OK with out set; NOT_SUPPORTED when a limit
    // is exceeded or the engine cannot parse it; OUT_OF_MEMORY when memory
    // or the engine's thread is lacking.
    static JinjaOutcome compile(const std::string& source, JinjaVocabulary vocabulary,
                                std::unique_ptr<JinjaTemplate>& out) noexcept;

    ~JinjaTemplate();
    JinjaTemplate(const JinjaTemplate&) = delete;
    JinjaTemplate& operator=(const JinjaTemplate&) = delete;

    // Renders the messages (role and content, neither NULL) with
    // add_generation_prompt, refusing a range() above kMaxJinjaRangeValues,
    // loops and macro calls past kMaxJinjaWork, macro calls deeper than
    // kMaxJinjaMacroStackBytes, values past the byte limit (kMaxJinjaBytes)
    // and more than kMaxJinjaCpuMs of CPU time (NOT_SUPPORTED). KAVIO_OK with the text; INVALID_ARGUMENT when
    // the template raised an exception (raise_exception: it refuses these
    // messages; the text is its message); NOT_SUPPORTED when the engine
    // fails otherwise; PROMPT_TOO_LONG above kMaxRenderedChatBytes;
    // OUT_OF_MEMORY.
    JinjaOutcome render(const std::vector<llama_chat_message>& messages,
                        bool add_generation_prompt) const noexcept;

    // The parsed template and what it is rendered with (jinja_template.cpp).
    struct Parsed;

private:
    explicit JinjaTemplate(std::unique_ptr<Parsed> parsed);
    std::unique_ptr<Parsed> parsed_;
};

}  // namespace kavio::llama_plugin
