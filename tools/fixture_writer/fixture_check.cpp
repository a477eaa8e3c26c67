// kavio_fixture_check: loads the fixture models with llama.cpp on the CPU and
// checks that they behave as documented.
//
//   kavio_fixture_check <fixture dir>     checks oracle, oracle_nobos,
//                                         oracle_quantized, random, recurrent,
//                                         encdec and the embedding and
//                                         reranking fixtures
//   kavio_fixture_check --model <file>    loads one model, prints its size and
//                                         parameter count, generates a few tokens

#include "check_util.hpp"
#include "oracle_chain.hpp"

#include <llama.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fx = kavio::fixtures;

using kavio::fixtures::check::g_failures;

// Drops everything below a warning, so the loader's long progress output does not bury the check
// results.
void quiet_log(ggml_log_level level, const char* text, void*) {
    if (level == GGML_LOG_LEVEL_ERROR || level == GGML_LOG_LEVEL_WARN) std::fputs(text, stderr);
}

// Owns one model with its context and greedy sampler for the length of a check. The constructor
// reports failure only through null members, so callers must test ok() before using any other
// method. Decoded tokens stay in the context between calls until reset().
struct Loaded {
    llama_model* model = nullptr;
    llama_context* ctx = nullptr;
    llama_sampler* greedy = nullptr;
    const llama_vocab* vocab = nullptr;

    explicit Loaded(const std::string& path) {
        llama_model_params mp = llama_model_default_params();
        mp.n_gpu_layers = 0;
        model = llama_model_load_from_file(path.c_str(), mp);
        // The remaining pointers are still null here, which ok() and the destructor both handle.
        if (model == nullptr) return;
        vocab = llama_model_get_vocab(model);
        llama_context_params cp = llama_context_default_params();
        // Everything decoded since the last reset() has to fit in these 256 positions, prompts and
        // generated tokens together. The equal batch size lets a prompt of up to 256 tokens go
        // through in one decode() call.
        cp.n_ctx = 256;
        cp.n_batch = 256;
        cp.n_threads = 2;
        cp.n_threads_batch = 2;
        ctx = llama_init_from_model(model, cp);
        greedy = llama_sampler_init_greedy();
    }
    // The context refers to the model, so it is freed first. Each pointer is tested because
    // loading may have stopped halfway.
    ~Loaded() {
        if (greedy) llama_sampler_free(greedy);
        if (ctx) llama_free(ctx);
        if (model) llama_model_free(model);
    }
    // A copy would free the same handles a second time.
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    bool ok() const { return model != nullptr && ctx != nullptr; }

    std::vector<llama_token> tokenize(const std::string& text, bool add_special, bool parse_special = false) const {
        // Sized from the byte count, because a text without matching pieces falls back to byte
        // tokens; the 8 spare slots leave room for BOS and the leading space. "Hello" gets 13
        // slots.
        std::vector<llama_token> out(text.size() + 8);
        const int n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), out.data(),
                                     static_cast<int32_t>(out.size()), add_special, parse_special);
        // llama_tokenize returns a negative count when the buffer is too small. That becomes an
        // empty vector, which the callers' comparisons then report.
        out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return out;
    }

    std::string piece(llama_token t) const {
        char buf[64];
        // The final false asks for control tokens not to be rendered as text. A negative count,
        // meaning the piece does not fit in buf, yields an empty string.
        const int n = llama_token_to_piece(vocab, t, buf, sizeof(buf), 0, false);
        return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
    }

    // Takes its tokens by value because llama_batch_get_one wants a mutable pointer, and the copy
    // lives until the decode has finished. The batch carries no positions, so the tokens are
    // appended after whatever the context already holds. Any non-zero status counts as failure.
    bool decode(std::vector<llama_token> tokens) {
        return llama_decode(ctx, llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size()))) == 0;
    }

    bool last_logits_finite() const {
        // Index -1 is the last output of the most recent decode, so a successful decode() must
        // come first.
        const float* logits = llama_get_logits_ith(ctx, -1);
        const int n = llama_vocab_n_tokens(vocab);
        for (int i = 0; i < n; ++i) {
            if (!std::isfinite(logits[i])) return false;
        }
        return true;
    }

    // Decodes the prompt, then samples greedily: n tokens, or until end of
    // generation when stop_at_eog is set (the end token is included).
    std::vector<llama_token> generate(const std::vector<llama_token>& prompt, int n, bool stop_at_eog) {
        std::vector<llama_token> out;
        // An empty result means that the prompt itself could not be decoded.
        if (!decode(prompt)) return out;
        for (int i = 0; i < n; ++i) {
            CHECK(last_logits_finite(), "non-finite logits at step %d", i);
            const llama_token t = llama_sampler_sample(greedy, ctx, -1);
            out.push_back(t);
            // Leaves before the end token is decoded, so that token is in the result but not in
            // the context.
            if (stop_at_eog && llama_vocab_is_eog(vocab, t)) break;
            // A failed decode ends the run early with the tokens so far, which is why callers
            // check the length of the result. The last sampled token is decoded too: a full run of
            // n = 10 leaves the prompt and all ten tokens in the context.
            if (!decode({t})) break;
        }
        return out;
    }

    // Passing true clears the stored data along with the bookkeeping, so the next decode starts
    // from position 0 without any trace of earlier tokens.
    void reset() { llama_memory_clear(llama_get_memory(ctx), true); }
};

std::string ids_to_string(const std::vector<llama_token>& ids) {
    std::string s;
    for (llama_token t : ids) s += std::to_string(t) + " ";
    return s;
}

// Vocabulary and chat template shared by all small fixtures.
void check_vocab(Loaded& m, bool add_bos) {
    CHECK(llama_vocab_n_tokens(m.vocab) == fx::kVocabSize, "n_tokens %d", llama_vocab_n_tokens(m.vocab));
    CHECK(llama_vocab_type(m.vocab) == LLAMA_VOCAB_TYPE_SPM, "vocab type %d", llama_vocab_type(m.vocab));
    CHECK(llama_vocab_bos(m.vocab) == fx::kBosId, "bos %d", llama_vocab_bos(m.vocab));
    CHECK(llama_vocab_eos(m.vocab) == fx::kEosId, "eos %d", llama_vocab_eos(m.vocab));
    CHECK(llama_vocab_get_add_bos(m.vocab) == add_bos, "add_bos");
    for (const fx::ChainToken& t : fx::kChain) {
        CHECK(std::strcmp(llama_vocab_get_text(m.vocab, t.id), t.text) == 0, "token %d text", t.id);
    }

    const char* tmpl = llama_model_chat_template(m.model, nullptr);
    CHECK(tmpl != nullptr, "no chat template");
    if (tmpl != nullptr) {
        const llama_chat_message msgs[] = {{"system", "Be brief."}, {"user", "Hi"}};
        char buf[256];
        const int n = llama_chat_apply_template(tmpl, msgs, 2, true, buf, sizeof(buf));
        const std::string expected =
            "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n";
        // The test for n > 0 has to come first: a negative error code cast to size_t would ask for
        // an enormous string. The expected text is 91 bytes and fits in buf.
        CHECK(n > 0 && std::string(buf, static_cast<std::size_t>(n)) == expected, "chat template output (%d)", n);
        // Special parsing is on so that the marker is matched as one token instead of being split
        // into ordinary text. No BOS is added, so the marker itself must be the first id.
        const std::vector<llama_token> ids = m.tokenize(expected, false, true);
        CHECK(!ids.empty() && ids.front() == fx::kImStartId, "<|im_start|> is not one control token");
    }
    // The EOS id is </s>, so this confirms that the chat end marker stops generation as a second
    // end token.
    CHECK(llama_vocab_is_eog(m.vocab, fx::kImEndId), "<|im_end|> does not end generation");
}

// Also runs on the quantized oracle, which has to produce exactly the same ids as the F32 one.
// With add_bos false, only the expected prompt changes, not the continuation.
void check_oracle(const std::string& path, bool add_bos) {
    std::printf("%s\n", path.c_str());
    Loaded m(path);
    CHECK(m.ok(), "cannot load %s", path.c_str());
    if (!m.ok()) return;
    check_vocab(m, add_bos);

    // The whole chain round-trips through the tokenizer.
    std::vector<llama_token> chain_ids = m.tokenize(fx::kChainText, false);
    std::vector<llama_token> expected_ids;
    // Stops one short of the chain's end, because the last entry is the end token and has no
    // counterpart in the text.
    for (std::size_t i = 0; i + 1 < fx::kChainLength; ++i) expected_ids.push_back(fx::kChain[i].id);
    CHECK(chain_ids == expected_ids, "chain text tokenizes to %s", ids_to_string(chain_ids).c_str());
    char text[256];
    const int n_text = llama_detokenize(m.vocab, chain_ids.data(), static_cast<int32_t>(chain_ids.size()), text,
                                        sizeof(text), true, false);
    CHECK(n_text > 0 && std::string(text, static_cast<std::size_t>(n_text)) == fx::kChainText, "detokenized chain");

    // "Hello" (+BOS): greedy decoding walks the rest of the chain to EOS.
    const std::vector<llama_token> prompt = m.tokenize("Hello", true);
    std::vector<llama_token> want_prompt;
    if (add_bos) want_prompt.push_back(fx::kBosId);
    want_prompt.push_back(fx::kChainStartId);
    CHECK(prompt == want_prompt, "prompt tokens %s", ids_to_string(prompt).c_str());

    // 64 is only an upper bound; the run is expected to stop by itself at the end token. The
    // comparison below starts at entry 1 because the prompt already supplied entry 0.
    const std::vector<llama_token> out = m.generate(prompt, 64, true);
    std::string generated;
    for (llama_token t : out) {
        // The end token is part of the ids but must not add to the text.
        if (!llama_vocab_is_eog(m.vocab, t)) generated += m.piece(t);
    }
    std::printf("  generated: \"%s\"\n", generated.c_str());
    std::vector<llama_token> want_out;
    for (std::size_t i = 1; i < fx::kChainLength; ++i) want_out.push_back(fx::kChain[i].id);
    CHECK(out == want_out, "generated ids %s", ids_to_string(out).c_str());
    CHECK(generated == fx::kContinuationAfterHello, "generated text differs");

    // Position does not matter: a later, longer prompt continues the same way,
    // and after EOS the chain starts over.
    const std::vector<llama_token> more = m.tokenize("world, the", false);
    // There is no reset before this call, so the prompt lands behind the tokens of the first run,
    // at later positions.
    const std::vector<llama_token> out2 = m.generate(more, 3, false);
    // 278 is the piece "caf" with its leading space. The bytes C3 A9 are the UTF-8 form of "é",
    // which has no piece of its own and so comes out as two byte tokens.
    const std::vector<llama_token> want2 = {278, fx::byte_token(0xC3), fx::byte_token(0xA9)};
    CHECK(out2 == want2, "continuation after \"the\": %s", ids_to_string(out2).c_str());
    m.reset();
    const std::vector<llama_token> out3 = m.generate({fx::kEosId}, 2, false);
    // 271 is "world" with its leading space, so the two tokens restart the chain at "Hello world".
    const std::vector<llama_token> want3 = {fx::kChainStartId, 271};
    CHECK(out3 == want3, "continuation after EOS: %s", ids_to_string(out3).c_str());
}

void check_random(const std::string& path) {
    std::printf("%s\n", path.c_str());
    Loaded m(path);
    CHECK(m.ok(), "cannot load %s", path.c_str());
    if (!m.ok()) return;
    check_vocab(m, true);
    // These numbers repeat random_config() in fixture_writer.cpp, as does the trained context of
    // 256 below; a change there has to be made here as well.
    CHECK(llama_model_n_layer(m.model) == 2 && llama_model_n_embd(m.model) == 64 && llama_model_n_head(m.model) == 4,
          "shape");
    CHECK(llama_model_n_ctx_train(m.model) == 256, "n_ctx_train %d", llama_model_n_ctx_train(m.model));

    const std::vector<llama_token> prompt = m.tokenize("Hello world", true);
    const std::vector<llama_token> first = m.generate(prompt, 10, false);
    // Without this, the second run would continue after the first one's tokens and could not be
    // compared with it.
    m.reset();
    const std::vector<llama_token> second = m.generate(prompt, 10, false);
    std::printf("  greedy ids: %s\n", ids_to_string(first).c_str());
    // The length is tested along with equality, since two runs that both failed at once would be
    // equal and empty.
    CHECK(first.size() == 10 && first == second, "runs differ: %s / %s", ids_to_string(first).c_str(),
          ids_to_string(second).c_str());
}

void check_recurrent(const std::string& path) {
    std::printf("%s\n", path.c_str());
    Loaded m(path);
    CHECK(m.ok(), "cannot load %s", path.c_str());
    if (!m.ok()) return;
    check_vocab(m, true);
    CHECK(llama_model_is_recurrent(m.model), "not recurrent");
    CHECK(!llama_model_has_encoder(m.model), "has an encoder");
    const std::vector<llama_token> prompt = m.tokenize("Hello world", true);
    const std::vector<llama_token> first = m.generate(prompt, 5, false);
    // For a recurrent model this clears the state carried from token to token, so the comparison
    // also shows that nothing of the first run survives a reset.
    m.reset();
    const std::vector<llama_token> second = m.generate(prompt, 5, false);
    std::printf("  greedy ids: %s\n", ids_to_string(first).c_str());
    CHECK(first.size() == 5 && first == second, "runs differ");
}

void check_encdec(const std::string& path) {
    std::printf("%s\n", path.c_str());
    Loaded m(path);
    CHECK(m.ok(), "cannot load %s", path.c_str());
    if (!m.ok()) return;
    check_vocab(m, true);
    CHECK(llama_model_has_encoder(m.model), "no encoder");
    CHECK(llama_model_has_decoder(m.model), "no decoder");
    CHECK(!llama_model_is_recurrent(m.model), "recurrent");
    const llama_token start = llama_model_decoder_start_token(m.model);
    // The writer stores kBosId as decoder_start_token_id, and this reads it back through the
    // model.
    CHECK(start == fx::kBosId, "decoder start token %d", start);

    std::vector<llama_token> prompt = m.tokenize("Hello world", true);
    // Must run before generate(): the decoder's cross-attention reads the encoder output that this
    // call leaves in the context. The prompt goes only to the encoder, and decoding begins from
    // the start token alone.
    const int rc = llama_encode(m.ctx, llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size())));
    CHECK(rc == 0, "llama_encode: %d", rc);
    const std::vector<llama_token> out = m.generate({start}, 5, false);
    std::printf("  greedy ids: %s\n", ids_to_string(out).c_str());
    // Only the count is checked here, since the ids follow from random weights; generate() checks
    // the logits at each step.
    CHECK(out.size() == 5, "decoded %zu tokens", out.size());
}

// Makes no assumption about vocabulary, template or shape, so it also suits models other than the
// small fixtures. The result is the process exit code: 0 when nothing failed, otherwise 1.
int check_one_model(const std::string& path) {
    Loaded m(path);
    CHECK(m.ok(), "cannot load %s", path.c_str());
    if (!m.ok()) return 1;
    const auto bytes = std::filesystem::file_size(path);
    char desc[128];
    llama_model_desc(m.model, desc, sizeof(desc));
    std::printf("%s\n  %s, %ju bytes, %ju parameters, %d tokens\n", path.c_str(), desc, static_cast<std::uintmax_t>(bytes),
                static_cast<std::uintmax_t>(llama_model_n_params(m.model)), llama_vocab_n_tokens(m.vocab));
    const std::vector<llama_token> out = m.generate(m.tokenize("Hello world", true), 5, false);
    std::printf("  greedy ids: %s\n", ids_to_string(out).c_str());
    CHECK(out.size() == 5, "generated %zu tokens", out.size());
    return g_failures == 0 ? 0 : 1;
}

} // namespace

// Exits with 0 when all checks pass, 1 when one fails and 2 for wrong arguments. Each check holds
// its model in a local object, so all models are gone before llama_backend_free() runs.
int main(int argc, char** argv) {
    // Installed before any other llama call, so that messages from start-up are filtered too.
    llama_log_set(quiet_log, nullptr);
    llama_backend_init();
    int rc = 0;
    if (argc == 3 && std::string(argv[1]) == "--model") {
        rc = check_one_model(argv[2]);
    } else if (argc == 2) {
        const std::string dir = argv[1];
        // One failing fixture does not stop the others; failures add up in g_failures, which is
        // read only after the last check.
        check_oracle(dir + "/oracle.gguf", true);
        check_oracle(dir + "/oracle_nobos.gguf", false);
        check_oracle(dir + "/oracle_quantized.gguf", true);
        check_random(dir + "/random.gguf");
        check_recurrent(dir + "/recurrent.gguf");
        check_encdec(dir + "/encdec.gguf");
        kavio::fixtures::check::check_embedding_fixtures(dir);
        rc = g_failures == 0 ? 0 : 1;
        // Both formats receive g_failures; the success text has no conversion for it, and printf
        // ignores surplus arguments.
        std::printf(rc == 0 ? "all fixtures OK\n" : "%d failed checks\n", g_failures);
    } else {
        std::fprintf(stderr, "usage: kavio_fixture_check <fixture dir> | --model <file.gguf>\n");
        rc = 2;
    }
    llama_backend_free();
    return rc;
}
