// Checks of the embedding and reranking fixtures (embedding_vocab.hpp): every
// request runs the way the plugin runs it, all rows in one llama_decode, each
// row its own sequence with positions from 0, in a context of
// (longest row x rows) tokens with embeddings on.

#include "check_util.hpp"
#include "embedding_vocab.hpp"
#include "oracle_chain.hpp"

#include <llama.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kavio::fixtures::check {
namespace {

namespace fx = kavio::fixtures;

using Row = std::vector<llama_token>;
using Vec = std::vector<float>;

// Owns one loaded model for a scope. A failed load is counted and leaves both pointers null, so
// callers test `model` before anything else. Copying is disabled because two owners would free the
// same model twice.
struct Model {
    llama_model* model = nullptr;
    const llama_vocab* vocab = nullptr;

    explicit Model(const std::string& path) {
        std::printf("%s\n", path.c_str());
        llama_model_params mp = llama_model_default_params();
        mp.n_gpu_layers = 0;
        model = llama_model_load_from_file(path.c_str(), mp);
        CHECK(model != nullptr, "cannot load %s", path.c_str());
        if (model != nullptr) vocab = llama_model_get_vocab(model);
    }
    ~Model() {
        if (model) llama_model_free(model);
    }
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    Row tokenize(const std::string& text, bool add_special, bool parse_special) const {
        // One slot per byte and 8 to spare for special tokens: "hello world" gets 19 slots, and
        // the row is cut to the real count afterwards.
        Row out(text.size() + 8);
        const int n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), out.data(),
                                     static_cast<int32_t>(out.size()), add_special, parse_special);
        // llama_tokenize returns a negative number when the buffer is too small; that becomes an
        // empty row, which then fails the caller's comparison.
        out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return out;
    }
};

// The outcome of one pass: per row either the pooled vector (`width` floats)
// or, with pooling none, every token's vector (n_embd floats each).
struct Pass {
    // Stays false when the context cannot be created, the decode fails or a single vector is
    // missing. Callers check it before they index the results.
    bool ok = false;
    enum llama_pooling_type pooling = LLAMA_POOLING_TYPE_UNSPECIFIED; // what the context used
    // Only the list that matches `pooling` is filled; the other one stays empty.
    std::vector<Vec> pooled;
    std::vector<std::vector<Vec>> tokens;
};

// Decodes the rows in a fresh context, so nothing carries over from one pass to the next.
// Requesting UNSPECIFIED leaves the pooling to the model's metadata, and Pass::pooling reports the
// outcome. `width` is the number of floats copied for each pooled vector: n_embd for mean or
// last-token pooling, the number of classifier outputs for rank pooling. A larger value would read
// past the vector.
Pass run(const Model& m, const std::vector<Row>& rows, enum llama_pooling_type requested, int width) {
    Pass p;
    std::size_t longest = 0, total = 0;
    for (const Row& r : rows) {
        longest = std::max(longest, r.size());
        total += r.size();
    }
    llama_context_params cp = llama_context_default_params();
    // bert_rows() has rows of 8, 8, 4 and 1 tokens, so the size is 8 x 4 = 32 for a batch of 21.
    // The micro-batch gets the full size too, because llama.cpp must see all tokens of an
    // encoder's batch in one micro-batch.
    cp.n_ctx = cp.n_batch = cp.n_ubatch = static_cast<uint32_t>(longest * rows.size());
    cp.n_seq_max = static_cast<uint32_t>(rows.size());
    cp.pooling_type = requested;
    cp.embeddings = true;
    cp.n_threads = cp.n_threads_batch = 2;
    llama_context* ctx = llama_init_from_model(m.model, cp);
    CHECK(ctx != nullptr, "cannot create a context for %zu x %zu tokens", rows.size(), longest);
    // CHECK only counts a failure and carries on, so each condition that later code depends on is
    // tested again with an if.
    if (ctx == nullptr) return p;
    p.pooling = llama_pooling_type(ctx);

    // The 0 asks for token ids instead of input embeddings; the 1 is the number of sequence ids
    // each token can hold.
    llama_batch batch = llama_batch_init(static_cast<int32_t>(total), 0, 1);
    std::vector<int32_t> starts;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // Remembers where each row begins in the batch: lengths 8, 8, 4 and 1 give starts 0, 8, 16
        // and 20. Per-token vectors are looked up by batch index, not by position within the row.
        starts.push_back(batch.n_tokens);
        for (std::size_t i = 0; i < rows[r].size(); ++i) {
            const int32_t k = batch.n_tokens++;
            batch.token[k] = rows[r][i];
            batch.pos[k] = static_cast<llama_pos>(i);
            batch.n_seq_id[k] = 1;
            batch.seq_id[k][0] = static_cast<llama_seq_id>(r);
            // Requests output for each token, since with pooling none a vector is read back for
            // every one of them.
            batch.logits[k] = 1;
        }
    }
    const int rc = llama_decode(ctx, batch);
    CHECK(rc == 0, "llama_decode: %d", rc);
    if (rc == 0) {
        p.ok = true;
        const int n_embd = llama_model_n_embd(m.model);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (p.pooling == LLAMA_POOLING_TYPE_NONE) {
                std::vector<Vec> toks;
                for (std::size_t i = 0; i < rows[r].size(); ++i) {
                    const float* e = llama_get_embeddings_ith(ctx, starts[r] + static_cast<int32_t>(i));
                    CHECK(e != nullptr, "no vector for token %zu of row %zu", i, r);
                    if (e == nullptr) p.ok = false;
                    // The floats are copied because they belong to the context, which is freed
                    // before this function returns. A missing vector is replaced by NaNs, so the
                    // result keeps its shape while `ok` reports the failure.
                    toks.push_back(e ? Vec(e, e + n_embd) : Vec(n_embd, NAN));
                }
                p.tokens.push_back(std::move(toks));
            } else {
                // Pooled results are looked up by sequence id, which is the row number given in
                // the batch. Under rank pooling the same call yields the classifier outputs.
                const float* e = llama_get_embeddings_seq(ctx, static_cast<llama_seq_id>(r));
                CHECK(e != nullptr, "no pooled vector for row %zu", r);
                if (e == nullptr) p.ok = false;
                p.pooled.push_back(e ? Vec(e, e + width) : Vec(width, NAN));
            }
        }
    }
    llama_batch_free(batch);
    llama_free(ctx);
    return p;
}

bool finite(const Vec& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// Largest absolute difference between two elements. Different lengths give infinity, which fails a
// kSame check but counts as distinct. A NaN difference leaves d unchanged, because comparisons
// with NaN are false, so detecting NaN is the job of finite().
float max_diff(const Vec& a, const Vec& b) {
    if (a.size() != b.size()) return INFINITY;
    float d = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

// Vectors of the same row computed in different passes agree to this; vectors
// of different rows differ by much more than kDistinct.
constexpr float kSame = 1e-4f;
// A hundred times kSame, which leaves a gap between the two: a difference of 0.001 passes neither
// as the same nor as distinct.
constexpr float kDistinct = 1e-2f;

// Compares each pair once, as j starts after i: four vectors take six comparisons, five scores
// take ten.
void check_all_distinct(const std::vector<Vec>& v, const char* what) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        CHECK(finite(v[i]), "%s %zu is not finite", what, i);
        for (std::size_t j = i + 1; j < v.size(); ++j) {
            CHECK(max_diff(v[i], v[j]) > kDistinct, "%s %zu and %zu agree (%g)", what, i, j, max_diff(v[i], v[j]));
        }
    }
}

// Four rows of different lengths, with the same token in different contexts.
std::vector<Row> bert_rows() {
    // Rows 0 and 1 differ only at positions 2 (cat, dog) and 6 (mat, park). check_bert_nopool
    // relies on both having "the" at position 1. The last row is a single token without [CLS] or
    // [SEP].
    return {
        {fx::kWpClsId, fx::kWpThe, fx::kWpCat, fx::kWpSat, fx::kWpOn, fx::kWpThe, fx::kWpMat, fx::kWpSepId},
        {fx::kWpClsId, fx::kWpThe, fx::kWpDog, fx::kWpSat, fx::kWpOn, fx::kWpThe, fx::kWpPark, fx::kWpSepId},
        {fx::kWpClsId, fx::kWpHello, fx::kWpWorld, fx::kWpSepId},
        {fx::kWpHello},
    };
}

void check_encoder_shape(const Model& m) {
    CHECK(llama_model_n_embd(m.model) == fx::kBertWidth, "n_embd %d", llama_model_n_embd(m.model));
    CHECK(llama_model_n_ctx_train(m.model) == fx::kBertTrainedContext, "n_ctx_train %d", llama_model_n_ctx_train(m.model));
    CHECK(llama_model_n_layer(m.model) == fx::kBertLayers, "n_layer %d", llama_model_n_layer(m.model));
    // Not an encoder-decoder in llama.cpp's sense: it runs through llama_decode.
    CHECK(!llama_model_has_encoder(m.model) && llama_model_has_decoder(m.model), "encoder/decoder flags");
}

void check_wordpiece_vocab(const Model& m) {
    const llama_vocab* v = m.vocab;
    CHECK(llama_vocab_type(v) == LLAMA_VOCAB_TYPE_WPM, "vocab type %d", llama_vocab_type(v));
    // 104 ids before the first piece and 25 pieces make 129.
    CHECK(llama_vocab_n_tokens(v) == fx::kWpVocabSize, "n_tokens %d", llama_vocab_n_tokens(v));
    CHECK(llama_vocab_bos(v) == fx::kWpClsId, "bos %d", llama_vocab_bos(v));
    CHECK(llama_vocab_sep(v) == fx::kWpSepId, "sep %d", llama_vocab_sep(v));
    CHECK(llama_vocab_eos(v) == LLAMA_TOKEN_NULL, "eos %d", llama_vocab_eos(v));
    CHECK(llama_vocab_pad(v) == fx::kWpPadId, "pad %d", llama_vocab_pad(v));
    CHECK(llama_vocab_mask(v) == fx::kWpMaskId, "mask %d", llama_vocab_mask(v));
    CHECK(llama_vocab_get_add_bos(v) && llama_vocab_get_add_eos(v) && llama_vocab_get_add_sep(v), "add flags");
    // Ties the header's table to the ids stored in the model: piece 0 must be the text of id 104,
    // piece 24 that of id 128. Reordering kWpPieces without writing the model again fails here.
    for (int i = 0; i < static_cast<int>(sizeof(fx::kWpPieces) / sizeof(fx::kWpPieces[0])); ++i) {
        CHECK(std::strcmp(llama_vocab_get_text(v, fx::kWpFirstPieceId + i), fx::kWpPieces[i]) == 0, "piece %d", i);
    }

    // Covers lowercasing ("The"), a continuation piece ("cats" is cat + s), a split-off period,
    // and the [CLS] and [SEP] that add_special puts around the text.
    const Row sentence = m.tokenize("The cats sat on the mat.", true, false);
    const Row want_sentence = {fx::kWpClsId, fx::kWpThe, fx::kWpCat, fx::kWpS,      fx::kWpSat,
                               fx::kWpOn,    fx::kWpThe, fx::kWpMat, fx::kWpPeriod, fx::kWpSepId};
    CHECK(sentence == want_sentence, "\"The cats sat on the mat.\" tokenizes differently");
    // "zebras" has no covering pieces and becomes a single [UNK], while "Playing" splits into play
    // + ing. Without add_special in the call, no [CLS] or [SEP] is expected around them.
    const Row unknown = m.tokenize("Playing zebras?", false, false);
    const Row want_unknown = {fx::kWpPlay, fx::kWpIng, fx::kWpUnkId, fx::kWpQuestion};
    CHECK(unknown == want_unknown, "\"Playing zebras?\" tokenizes differently");
    // With parse_special the bracketed names in the text must map to their single ids, 101 and
    // 102, instead of being split like ordinary text.
    const Row special = m.tokenize("[CLS]hello[SEP]world", false, true);
    const Row want_special = {fx::kWpClsId, fx::kWpHello, fx::kWpSepId, fx::kWpWorld};
    CHECK(special == want_special, "special tokens are not parsed");
}

// Returns the mean-pooled vectors of bert_rows().
std::vector<Vec> check_bert_mean(const std::string& path) {
    Model m(path);
    if (m.model == nullptr) return {};
    check_encoder_shape(m);
    check_wordpiece_vocab(m);
    // llama.cpp reports one classifier output for every model without
    // classifier labels, although this one has no head.
    CHECK(llama_model_n_cls_out(m.model) == 1, "n_cls_out %u", llama_model_n_cls_out(m.model));
    CHECK(llama_model_chat_template(m.model, "rerank") == nullptr, "has a rerank template");

    const std::vector<Row> rows = bert_rows();
    const Pass all = run(m, rows, LLAMA_POOLING_TYPE_UNSPECIFIED, fx::kBertWidth);
    CHECK(all.pooling == LLAMA_POOLING_TYPE_MEAN, "model pooling %d", all.pooling);
    // An empty result makes check_bert_nopool report that it has nothing to compare with, once its
    // own pass has succeeded.
    if (!all.ok) return {};
    check_all_distinct(all.pooled, "mean vector");

    // A row's vector depends neither on the other rows nor on their order.
    const Pass alone = run(m, {rows[1]}, LLAMA_POOLING_TYPE_UNSPECIFIED, fx::kBertWidth);
    const Pass reversed = run(m, {rows.rbegin(), rows.rend()}, LLAMA_POOLING_TYPE_UNSPECIFIED, fx::kBertWidth);
    if (alone.ok && reversed.ok) {
        CHECK(max_diff(alone.pooled[0], all.pooled[1]) < kSame, "row alone differs from row in batch");
        // In the reversed pass row r sits at index size - 1 - r, so with four rows the original
        // row 0 is compared with result 3.
        for (std::size_t r = 0; r < rows.size(); ++r) {
            CHECK(max_diff(reversed.pooled[rows.size() - 1 - r], all.pooled[r]) < kSame, "row %zu depends on order", r);
        }
    }
    return all.pooled;
}

// `mean_pooled` is the result of check_bert_mean. Index r must mean the same row in both
// functions, which holds because both take their rows from bert_rows().
void check_bert_nopool(const std::string& path, const std::vector<Vec>& mean_pooled) {
    Model m(path);
    if (m.model == nullptr) return;
    check_encoder_shape(m);
    check_wordpiece_vocab(m);
    const std::vector<Row> rows = bert_rows();
    const Pass p = run(m, rows, LLAMA_POOLING_TYPE_UNSPECIFIED, fx::kBertWidth);
    CHECK(p.pooling == LLAMA_POOLING_TYPE_NONE, "model pooling %d", p.pooling);
    if (!p.ok) return;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        Vec mean(fx::kBertWidth, 0.0f);
        for (const Vec& t : p.tokens[r]) {
            CHECK(finite(t), "token vector of row %zu is not finite", r);
            // Each token adds its share t / n, so a row of 8 tokens adds eighths and the one-token
            // row gives that token's vector itself.
            for (int i = 0; i < fx::kBertWidth; ++i) mean[i] += t[i] / static_cast<float>(p.tokens[r].size());
        }
        // Same encoder as bert_mean: the mean of the token vectors is its pooled vector.
        if (r < mean_pooled.size()) {
            CHECK(max_diff(mean, mean_pooled[r]) < kSame, "row %zu: token mean differs from bert_mean's (%g)", r,
                  max_diff(mean, mean_pooled[r]));
        }
    }
    CHECK(mean_pooled.size() == rows.size(), "no bert_mean vectors to compare with");
    // The same token at the same position in two rows: attention tells them apart.
    CHECK(max_diff(p.tokens[0][1], p.tokens[1][1]) > kDistinct, "token vectors ignore the rest of the row");
}

void check_llama_embed(const std::string& path) {
    Model m(path);
    if (m.model == nullptr) return;
    CHECK(llama_vocab_type(m.vocab) == LLAMA_VOCAB_TYPE_SPM && llama_vocab_n_tokens(m.vocab) == fx::kVocabSize,
          "not the SPM fixture vocabulary");
    CHECK(llama_model_n_embd(m.model) == fx::kLlamaEmbedWidth, "n_embd %d", llama_model_n_embd(m.model));
    CHECK(llama_model_n_ctx_train(m.model) == fx::kLlamaEmbedTrainedContext, "n_ctx_train %d",
          llama_model_n_ctx_train(m.model));
    CHECK(!llama_model_has_encoder(m.model), "has an encoder");

    // The first two rows end in the same token.
    const std::vector<Row> rows = {m.tokenize("Hello world", true, false), m.tokenize("the world", true, false),
                                   m.tokenize("the caf\xC3\xA9 is open.", true, false), {fx::kBosId}};
    const Pass last = run(m, rows, LLAMA_POOLING_TYPE_UNSPECIFIED, fx::kLlamaEmbedWidth);
    CHECK(last.pooling == LLAMA_POOLING_TYPE_LAST, "model pooling %d", last.pooling);
    // Overrides the pooling from the metadata to get each token's own vector, the reference for
    // the pooled ones below.
    const Pass none = run(m, rows, LLAMA_POOLING_TYPE_NONE, fx::kLlamaEmbedWidth);
    if (!last.ok || !none.ok) return;
    // Rows 0 and 1 end in the same token, so a vector that depended on the last token alone would
    // fail here.
    check_all_distinct(last.pooled, "last-token vector");
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // back() needs a row with at least one token.
        CHECK(max_diff(last.pooled[r], none.tokens[r].back()) < kSame, "row %zu: pooled is not the last token's vector", r);
    }
}

const char* const kQuery = fx::kRerankQuery;
constexpr std::size_t kDocumentCount = sizeof(fx::kRerankDocuments) / sizeof(fx::kRerankDocuments[0]);

Row concat(std::initializer_list<Row> parts) {
    Row out;
    for (const Row& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Scores of the pairs; checks that they are finite, distinct, of both signs,
// and the same for a pair alone as in the batch.
std::vector<Vec> check_scores(const Model& m, const std::vector<Row>& pairs) {
    // Rank pooling is requested explicitly. The width of 1 makes each pooled vector a single
    // score, read as s[0] below.
    const Pass p = run(m, pairs, LLAMA_POOLING_TYPE_RANK, 1);
    CHECK(p.pooling == LLAMA_POOLING_TYPE_RANK, "pooling %d", p.pooling);
    if (!p.ok) return {};
    std::string scores;
    bool negative = false, positive = false;
    for (const Vec& s : p.pooled) {
        scores += std::to_string(s[0]) + " ";
        // A score of exactly 0 counts for neither sign.
        negative = negative || s[0] < 0.0f;
        positive = positive || s[0] > 0.0f;
    }
    std::printf("  scores: %s\n", scores.c_str());
    check_all_distinct(p.pooled, "score");
    // Raw scores can have either sign; a sigmoid applied to them would make them all positive and
    // fail this check.
    CHECK(negative && positive, "scores of one sign: %s", scores.c_str());
    // Needs at least three pairs. Both calls pass one for each of the five documents.
    const Pass alone = run(m, {pairs[2]}, LLAMA_POOLING_TYPE_RANK, 1);
    if (alone.ok) CHECK(max_diff(alone.pooled[0], p.pooled[2]) < kSame, "pair alone scores differently");
    return p.pooled;
}

// Scores the same query and documents on two models. The inner block frees the first model before
// the second is loaded, while the plain pairs and scores are declared outside it because the final
// comparison needs them. Feeding those token rows to the second model relies on both models
// sharing one vocabulary.
void check_reranker(const std::string& path, const std::string& template_path) {
    std::vector<Vec> plain_scores;
    std::vector<Row> plain_pairs;
    {
        Model m(path);
        if (m.model == nullptr) return;
        check_encoder_shape(m);
        check_wordpiece_vocab(m);
        CHECK(llama_model_n_cls_out(m.model) == 1, "n_cls_out %u", llama_model_n_cls_out(m.model));
        CHECK(llama_model_chat_template(m.model, "rerank") == nullptr, "has a rerank template");
        // Without a template: [CLS] query [SEP] [SEP] document [SEP].
        const Row sep = {fx::kWpSepId};
        for (const char* doc : fx::kRerankDocuments) {
            // The texts are tokenized without add_special because the special tokens are placed by
            // hand; otherwise each text would bring its own [CLS] and [SEP]. The query has 5
            // tokens, so with the document "a cat" the pair has 1 + 5 + 1 + 1 + 2 + 1 = 11.
            plain_pairs.push_back(concat({{fx::kWpClsId}, m.tokenize(kQuery, false, false), sep, sep,
                                          m.tokenize(doc, false, false), sep}));
        }
        plain_scores = check_scores(m, plain_pairs);
    }

    Model m(template_path);
    if (m.model == nullptr) return;
    check_encoder_shape(m);
    CHECK(llama_model_n_cls_out(m.model) == 1, "n_cls_out %u", llama_model_n_cls_out(m.model));
    const char* tmpl = llama_model_chat_template(m.model, "rerank");
    // The null test comes first because strcmp must not be given a null pointer.
    CHECK(tmpl != nullptr && std::strcmp(tmpl, fx::kRerankTemplate) == 0, "rerank template %s", tmpl ? tmpl : "(none)");
    CHECK(llama_model_chat_template(m.model, nullptr) == nullptr, "has a default chat template");

    // With the template: [CLS] query [SEP] query [SEP] document [SEP].
    std::vector<Row> pairs;
    const Row query = m.tokenize(kQuery, false, false);
    for (const char* doc : fx::kRerankDocuments) {
        std::string text = fx::kRerankTemplate;
        // Each call replaces the first placeholder still left, so the second one fills the second
        // {query}. That works as long as the query does not itself contain "{query}". The numbers
        // 7 and 10 are the lengths of the placeholders and must change with them.
        text.replace(text.find("{query}"), 7, kQuery);
        text.replace(text.find("{query}"), 7, kQuery);
        text.replace(text.find("{document}"), 10, doc);
        // add_special supplies the outer [CLS] and [SEP], and parse_special turns the template's
        // two "[SEP]" texts into separator tokens.
        pairs.push_back(m.tokenize(text, true, true));
        const Row want =
            concat({{fx::kWpClsId}, query, {fx::kWpSepId}, query, {fx::kWpSepId}, m.tokenize(doc, false, false), {fx::kWpSepId}});
        // For "a cat" the row has 1 + 5 + 1 + 5 + 1 + 2 + 1 = 16 tokens, against 11 in the plain
        // layout.
        CHECK(pairs.back() == want, "template layout for \"%s\"", doc);
    }
    check_scores(m, pairs);

    // Same weights as the reranker.
    const Pass same = run(m, plain_pairs, LLAMA_POOLING_TYPE_RANK, 1);
    // plain_scores is empty when the first model's pass failed; the size test then skips the
    // comparison instead of indexing past the end.
    if (same.ok && plain_scores.size() == kDocumentCount) {
        for (std::size_t i = 0; i < kDocumentCount; ++i) {
            CHECK(max_diff(same.pooled[i], plain_scores[i]) < kSame, "pair %zu: the two rerankers differ", i);
        }
    }
}

void check_bert_cls2(const std::string& path) {
    Model m(path);
    if (m.model == nullptr) return;
    check_encoder_shape(m);
    CHECK(llama_model_n_cls_out(m.model) == 2, "n_cls_out %u", llama_model_n_cls_out(m.model));
    // The width of 2 matches the two classifier outputs checked above, so both are copied for each
    // row.
    const Pass p = run(m, bert_rows(), LLAMA_POOLING_TYPE_RANK, 2);
    if (!p.ok) return;
    // Unequal values show that two separate outputs were read, not one value twice.
    for (const Vec& s : p.pooled) CHECK(finite(s) && s[0] != s[1], "two outputs %g %g", s[0], s[1]);
}

} // namespace

// Only the first two checks depend on each other: the vectors from bert_mean are the reference for
// bert_nopool, so that order must stay. Failures add up in g_failures, and a model that does not
// load ends only its own check, so the later fixtures are still examined.
void check_embedding_fixtures(const std::string& dir) {
    const std::vector<Vec> mean_pooled = check_bert_mean(dir + "/bert_mean.gguf");
    check_bert_nopool(dir + "/bert_nopool.gguf", mean_pooled);
    check_llama_embed(dir + "/llama_embed.gguf");
    check_reranker(dir + "/reranker.gguf", dir + "/reranker_template.gguf");
    check_bert_cls2(dir + "/bert_cls2.gguf");
}

} // namespace kavio::fixtures::check
