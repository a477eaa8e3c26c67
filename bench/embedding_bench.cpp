// Rows per second through kavio_embedding_encode against a plain libllama
// loop doing the same work in the same process: the same model, rows (32 to
// 128 tokens) and grouping of rows into passes, and llama.cpp's default thread
// count on both sides (the embedding create record has no thread setting),
// for batches of 1, 16, 256 and 1,000 rows. Then the text path
// (kavio_embedding_encode_text) against the ids path on the same rows: texts
// of random words whose tokenization (kavio_embedding_tokenize with the
// model's special tokens) gives the id rows, so both paths run the very same
// rows and the ratio is the cost of tokenizing.
//
//   embedding_bench MODEL [--seconds S] [--rows N]... [--save-rows DIR] [--ids-only]
//
// --save-rows writes each size's rows to DIR/rows-N.txt (a row per line, its
// ids separated by spaces), so that another client can time the very same rows;
// --ids-only leaves out the table of texts against ids.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <llama.h>

#include "bench_support.hpp"
#include "kavio/kavio.h"

namespace {

// The same limits the plugin runs a request under.
constexpr int kMaxRowsPerPass = 256;
constexpr int kMaxTokensPerPass = 1024;

using Rows = std::vector<std::vector<llama_token>>;

Rows make_rows(int count, int n_vocab, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> length(32, 128);
    std::uniform_int_distribution<int> id(5, n_vocab - 1);
    Rows rows(static_cast<size_t>(count));
    for (auto& row : rows) {
        row.resize(static_cast<size_t>(length(rng)));
        for (auto& t : row) t = id(rng);
    }
    return rows;
}

void save_rows(const Rows& rows, const std::string& file) {
    std::FILE* f = std::fopen(file.c_str(), "w");
    if (f == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
        std::exit(1);
    }
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) std::fprintf(f, i == 0 ? "%d" : " %d", row[i]);
        std::fputc('\n', f);
    }
    std::fclose(f);
}

size_t longest_of(const Rows& rows) {
    size_t n = 1;
    for (const auto& r : rows) n = std::max(n, r.size());
    return n;
}

int rows_per_pass(const Rows& rows) {
    const int by_tokens = kMaxTokensPerPass / static_cast<int>(longest_of(rows));
    return std::clamp(by_tokens, 1, std::min<int>(kMaxRowsPerPass, static_cast<int>(rows.size())));
}

class PlainLoop {
public:
    explicit PlainLoop(const char* path) {
        llama_model_params mp = llama_model_default_params();
        mp.n_gpu_layers = 0;
        model_ = llama_model_load_from_file(path, mp);
        if (model_ == nullptr) std::exit(1);
    }
    ~PlainLoop() {
        if (ctx_ != nullptr) llama_free(ctx_);
        llama_model_free(model_);
    }
    int n_vocab() const { return llama_vocab_n_tokens(llama_model_get_vocab(model_)); }
    int width() const { return llama_model_n_embd(model_); }

    // Encodes every row; the context is made once per shape, as kavio does.
    void encode(const Rows& rows, std::vector<float>& out) {
        const int per_pass = rows_per_pass(rows);
        const auto tokens = static_cast<uint32_t>(longest_of(rows));
        if (ctx_ == nullptr || shape_tokens_ < tokens || shape_rows_ < per_pass) {
            if (ctx_ != nullptr) llama_free(ctx_);
            llama_context_params cp = llama_context_default_params();
            cp.n_ctx = cp.n_batch = cp.n_ubatch = tokens * static_cast<uint32_t>(per_pass);
            cp.n_seq_max = static_cast<uint32_t>(per_pass);
            cp.embeddings = true;
            cp.kv_unified = true;  // as kavio does, so rows of a pass pool whole
            ctx_ = llama_init_from_model(model_, cp);
            if (ctx_ == nullptr) std::exit(1);
            shape_tokens_ = tokens;
            shape_rows_ = per_pass;
        }
        out.resize(rows.size() * static_cast<size_t>(width()));
        for (size_t first = 0; first < rows.size(); first += static_cast<size_t>(per_pass)) {
            const size_t last = std::min(rows.size(), first + static_cast<size_t>(per_pass));
            int32_t total = 0;
            for (size_t r = first; r < last; ++r) total += static_cast<int32_t>(rows[r].size());
            llama_memory_clear(llama_get_memory(ctx_), true);
            llama_batch batch = llama_batch_init(total, 0, 1);
            for (size_t r = first; r < last; ++r) {
                for (size_t i = 0; i < rows[r].size(); ++i) {
                    const int32_t s = batch.n_tokens++;
                    batch.token[s] = rows[r][i];
                    batch.pos[s] = static_cast<llama_pos>(i);
                    batch.n_seq_id[s] = 1;
                    batch.seq_id[s][0] = static_cast<llama_seq_id>(r - first);
                    batch.logits[s] = 1;
                }
            }
            if (llama_decode(ctx_, batch) != 0) std::exit(1);
            for (size_t r = first; r < last; ++r) {
                const float* v = llama_get_embeddings_seq(ctx_, static_cast<llama_seq_id>(r - first));
                std::memcpy(out.data() + r * static_cast<size_t>(width()), v,
                            sizeof(float) * static_cast<size_t>(width()));
            }
            llama_batch_free(batch);
        }
    }

private:
    llama_model* model_ = nullptr;
    llama_context* ctx_ = nullptr;
    uint32_t shape_tokens_ = 0;
    int shape_rows_ = 0;
};

// Flattens rows into the request record's rectangular ids and mask.
struct Request {
    std::vector<int64_t> ids;
    std::vector<int64_t> mask;
    kavio_EmbeddingEncodeInput input{};
    explicit Request(const Rows& rows) {
        const size_t width = longest_of(rows);
        ids.assign(rows.size() * width, 0);
        mask.assign(rows.size() * width, 0);
        for (size_t r = 0; r < rows.size(); ++r) {
            for (size_t i = 0; i < rows[r].size(); ++i) {
                ids[r * width + i] = rows[r][i];
                mask[r * width + i] = 1;
            }
        }
        input.input_ids = ids.data();
        input.attention_mask = mask.data();
        input.batch_size = static_cast<int32_t>(rows.size());
        input.seq_len = static_cast<int32_t>(width);
    }
};

// The model's tokens of text with its special tokens (empty on failure).
std::vector<llama_token> tokenized(kavio_Embedding* handle, const std::string& text, bool special) {
    kavio_TokenizeInput input{text.c_str(), special ? KAVIO_TOKENIZE_ADD_SPECIAL : 0u};
    kavio_TokenizeOutput output{};
    std::vector<llama_token> tokens;
    if (kavio_embedding_tokenize(handle, &input, &output) == KAVIO_OK && output.token_count > 0) {
        tokens.assign(output.token_ids, output.token_ids + output.token_count);
    }
    kavio_free(output.token_ids);
    return tokens;
}

// Texts of random lowercase words, each grown until its tokens reach a length
// drawn from 32..128 (words are counted alone, so the whole text may differ
// by a token or two), and the id rows they tokenize to.
void make_texts(kavio_Embedding* handle, int count, unsigned seed, std::vector<std::string>& texts,
                Rows& rows) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> length(32, 128);
    std::uniform_int_distribution<int> letters(3, 8);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::map<std::string, size_t> word_tokens;
    texts.clear();
    rows.clear();
    for (int i = 0; i < count; ++i) {
        const size_t target = static_cast<size_t>(length(rng));
        std::string text;
        size_t tokens = 2;  // the special tokens around a row
        while (tokens < target) {
            std::string word;
            for (int n = letters(rng); n > 0; --n) word += static_cast<char>(letter(rng));
            auto it = word_tokens.find(word);
            if (it == word_tokens.end()) it = word_tokens.emplace(word, tokenized(handle, word, false).size()).first;
            tokens += std::max<size_t>(it->second, 1);
            if (!text.empty()) text += ' ';
            text += word;
        }
        rows.push_back(tokenized(handle, text, true));
        texts.push_back(std::move(text));
    }
}

template <typename F>
double rows_per_second(size_t rows, double seconds, F&& run) {
    run();  // warm-up: builds the context for this shape
    int reps = 0;
    const auto t0 = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
        run();
        ++reps;
        elapsed = kavio_bench::seconds_since(t0);
    } while (elapsed < seconds);
    return static_cast<double>(rows) * reps / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = nullptr;
    double seconds = 3.0;
    std::vector<int> counts;
    std::string save_dir;
    bool ids_only = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--save-rows") && i + 1 < argc) save_dir = argv[++i];
        else if (!std::strcmp(argv[i], "--rows") && i + 1 < argc) counts.push_back(std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--ids-only")) ids_only = true;
        else path = argv[i];
    }
    if (counts.empty()) counts = {1, 16, 256, 1000};
    if (path == nullptr) {
        std::fprintf(stderr, "usage: embedding_bench MODEL [--seconds S] [--rows N]... [--save-rows DIR] [--ids-only]\n");
        return 2;
    }
    kavio_log_level = KAVIO_LOG_ERROR;
    llama_log_set(kavio_bench::errors_only, nullptr);
    if (kavio_init() != KAVIO_OK) return 1;
    {
        PlainLoop plain(path);
        kavio_EmbeddingCreateInput create{};
        create.model_path = path;
        create.plugin_id = "llama_cpp";
        create.device = "cpu";
        kavio_Embedding* handle = nullptr;
        if (kavio_embedding_create(&create, &handle) != KAVIO_OK) {
            std::fprintf(stderr, "kavio_embedding_create: %s\n", kavio_last_error_message());
            return 1;
        }
        std::printf("model %s, default threads, rows of 32-128 tokens\n", path);
        std::printf("%6s %16s %16s %8s\n", "rows", "libllama rows/s", "kavio rows/s", "ratio");
        for (int count : counts) {
            const Rows rows = make_rows(count, plain.n_vocab(), 7);
            if (!save_dir.empty()) save_rows(rows, save_dir + "/rows-" + std::to_string(count) + ".txt");
            const Request request(rows);
            std::vector<float> out;
            // Alternate the two paths so that both see the same machine.
            double plain_rate = 0, kavio_rate = 0;
            for (int round = 0; round < 2; ++round) {
                plain_rate += rows_per_second(rows.size(), seconds / 2, [&] { plain.encode(rows, out); });
                kavio_rate += rows_per_second(rows.size(), seconds / 2, [&] {
                    kavio_EmbeddingEncodeOutput result{};
                    if (kavio_embedding_encode(handle, &request.input, &result) != KAVIO_OK) std::exit(1);
                    kavio_free(result.embeddings);
                });
            }
            std::printf("%6d %16.1f %16.1f %8.3f\n", count, plain_rate / 2, kavio_rate / 2,
                        kavio_rate / plain_rate);
        }

        if (!ids_only) {
            std::printf("\ntexts against their token ids (the same rows), both through kavio\n");
            std::printf("%6s %16s %16s %8s\n", "rows", "ids rows/s", "text rows/s", "ratio");
            for (int count : counts) {
                std::vector<std::string> texts;
                Rows rows;
                make_texts(handle, count, 11, texts, rows);
                const Request request(rows);
                std::vector<const char*> pointers;
                for (const std::string& t : texts) pointers.push_back(t.c_str());
                const kavio_EmbeddingEncodeTextInput text_input{pointers.data(), static_cast<int32_t>(pointers.size())};
                double ids_rate = 0, text_rate = 0;
                for (int round = 0; round < 2; ++round) {
                    ids_rate += rows_per_second(rows.size(), seconds / 2, [&] {
                        kavio_EmbeddingEncodeOutput result{};
                        if (kavio_embedding_encode(handle, &request.input, &result) != KAVIO_OK) std::exit(1);
                        kavio_free(result.embeddings);
                    });
                    text_rate += rows_per_second(rows.size(), seconds / 2, [&] {
                        kavio_EmbeddingEncodeOutput result{};
                        if (kavio_embedding_encode_text(handle, &text_input, &result) != KAVIO_OK) std::exit(1);
                        kavio_free(result.embeddings);
                    });
                }
                std::printf("%6d %16.1f %16.1f %8.3f\n", count, ids_rate / 2, text_rate / 2, text_rate / ids_rate);
            }
        }
        kavio_embedding_destroy(handle);
    }
    kavio_deinit();
    return 0;
}
