// kavio embed and kavio rerank: vectors and scores as JSON on stdout.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.hpp"

namespace kavio_cli {
namespace {

struct EmbeddingOptions {
    std::string model;
    DeviceOptions device;
};

// The callbacks keep a reference to options. parse() does not enforce "required"; each subcommand
// checks for an empty model afterwards.
void add_embedding_options(Command& command, EmbeddingOptions& options) {
    command.add({"model", 'm', "FILE", "GGUF model file (required)",
                 [&options](const std::string& v) { options.model = v; }});
    add_device_options(command, options.device);
}

// "1 2 3;4 5" -> {{1, 2, 3}, {4, 5}}.
std::vector<std::vector<int64_t>> parse_rows(const std::string& text) {
    // One row exists from the start, so ids before the first ";" have a place to go.
    std::vector<std::vector<int64_t>> rows(1);
    std::string number;
    auto flush = [&]() {
        // Nothing pending means two separators in a row, so "1, 2" gives two ids and not an empty
        // one between them.
        if (number.empty()) return;
        rows.back().push_back(parse_int("--ids", number, 0, INT32_MAX));
        number.clear();
    };
    for (const char c : text) {
        if (c == ';') {
            flush();
            // A ";" always opens a new row, so a trailing one, as in "1 2;", leaves an empty row
            // that is refused below.
            rows.emplace_back();
        } else if (c == ' ' || c == '\t' || c == ',') {
            flush();
        } else {
            // Letters and signs are collected too; parse_int then rejects the whole piece with a
            // message that quotes it.
            number += c;
        }
    }
    // The last id has no separator after it and would be lost without this call.
    flush();
    for (const auto& row : rows) {
        if (row.empty()) throw UsageError("--ids has an empty row: '" + text + "'");
    }
    return rows;
}

// The position in the table is the result, so "mean" gives 2; reordering the names would silently
// select another pooling.
uint32_t parse_pooling(const std::string& text) {
    static const char* const kNames[] = {"default", "cls", "mean", "last"}; // kavio_EmbeddingPooling order
    for (uint32_t i = 0; i < 4; ++i) {
        if (text == kNames[i]) return i;
    }
    throw UsageError("--pooling expects default, cls, mean or last, got '" + text + "'");
}

// Nine significant digits are enough to read back the same float.
void print_number(float value) {
    if (std::isfinite(value)) {
        std::printf("%.9g", static_cast<double>(value));
    } else {
        std::fputs("null", stdout); // JSON has no NaN or infinity
    }
}

// Prints its own error, so callers only turn a bad status into an exit code. The handle is to be
// used, and destroyed by the caller, only after KAVIO_OK. The runtime must already be running.
int32_t open_embedding(const CommonOptions& common, const EmbeddingOptions& options, uint32_t pooling, bool normalize,
                       kavio_Embedding** handle) {
    Placement placement;
    int32_t status = resolve_placement(common.plugin, options.device, placement);
    if (status != KAVIO_OK) {
        report_failure("kavio_resolve_device", status);
        return status;
    }
    // Embedding handles take "cpu" as a device of its own; the other aliases
    // resolve to a device name or the default.
    std::string device = placement.has_device ? placement.device : "";
    // Replaces whatever device the alias resolved to when no layers go to a GPU. Device names and
    // an omitted --device are not aliases, so they keep their result even with 0 layers. The layer
    // count is used only for this test and is not part of the create input.
    if (is_device_alias(options.device.device) && placement.n_gpu_layers == 0) device = "cpu";
    kavio_EmbeddingCreateInput input{};
    input.model_path = options.model.c_str();
    input.plugin_id = common.plugin.c_str();
    // NULL, not an empty string, stands for no chosen device. The pointer refers to the local
    // string, which lives until the create call has returned.
    input.device = device.empty() ? nullptr : device.c_str();
    input.pooling = pooling;
    input.normalize = normalize;
    status = kavio_embedding_create(&input, handle);
    // A load that failed or was stopped can leave its bar on the screen; erasing it first keeps
    // the error message on a clean line.
    end_progress_bar();
    if (status != KAVIO_OK) report_failure("kavio_embedding_create", status);
    return status;
}

// The lines of a file, one text each (a final line break ends the last text,
// it does not start an empty one; "\r\n" counts as a line break).
std::vector<std::string> read_lines(const std::string& path) {
    const std::string content = read_file(path);
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    // "a\r\n\nb" gives "a", "" and "b": blank lines in the middle are kept as empty texts, so the
    // vectors still match the line numbers.
    while (start < content.size()) {
        std::string::size_type end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(start, end - start);
        // Removes a single "\r", the one that belongs to the line break; others stay in the text.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        // Without a final line break, end is the content's size, so start lands one past it and
        // the loop ends.
        start = end + 1;
    }
    return lines;
}

// Vectors lie one after another in a flat array, so row r begins at r * embedding_dim.
void print_vectors(const kavio_EmbeddingEncodeOutput& output) {
    std::printf("{\"embedding_dim\": %d, \"embeddings\": [", static_cast<int>(output.embedding_dim));
    for (int32_t r = 0; r < output.batch_size; ++r) {
        std::fputs(r == 0 ? "[" : ", [", stdout);
        for (int32_t c = 0; c < output.embedding_dim; ++c) {
            if (c > 0) std::fputs(", ", stdout);
            // The cast makes the product size_t: 65536 rows of 32768 values is 2^31, one more than
            // int32_t can hold.
            print_number(output.embeddings[static_cast<size_t>(r) * output.embedding_dim + c]);
        }
        std::fputs("]", stdout);
    }
    std::fputs("]}\n", stdout);
}

} // namespace

// All input is checked before a Runtime is made, so a usage mistake costs no model load. Texts and
// token ids then take separate routes, each with its own runtime and handle.
int run_embed(int argc, char** argv) {
    CommonOptions common;
    EmbeddingOptions options;
    std::string ids;
    std::vector<std::string> texts;
    std::string text_file;
    uint32_t pooling = KAVIO_EMBEDDING_POOLING_DEFAULT;
    bool normalize = false;
    Command command("embed", "-m MODEL (-t TEXT [-t TEXT]... | -f FILE | --ids \"ID ID ...;ID ...\") [options]",
                    "Turns texts (each tokenized with the model's special tokens) or rows of token ids\n"
                    "into vectors and prints them as JSON:\n"
                    "{\"embedding_dim\": D, \"embeddings\": [[...], ...]}, one vector per text or row.");
    add_embedding_options(command, options);
    // An empty -t still adds an entry and counts as a text, while an empty --file or --ids looks
    // the same as one not given.
    command.add({"text", 't', "TEXT", "a text to embed (repeatable)", [&](const std::string& v) { texts.push_back(v); }});
    command.add({"file", 'f', "FILE", "texts to embed, one per line", [&](const std::string& v) { text_file = v; }});
    command.add({"ids", 0, "ROWS", "token ids, rows separated by ';'",
                 [&](const std::string& v) { ids = v; }});
    command.add({"pooling", 0, "P", "default, cls, mean or last", [&](const std::string& v) { pooling = parse_pooling(v); }});
    command.add({"normalize", 0, nullptr, "scale every vector to unit length",
                 [&](const std::string&) { normalize = true; }});
    add_common_options(command, common);
    // Parsing starts at 2 because argv[0] is the program and argv[1] the subcommand. False means
    // help was printed, which is a success.
    if (!command.parse(argc, argv, 2)) return kExitOk;
    if (options.model.empty()) throw UsageError("missing -m/--model");
    // Counts the kinds of source, not the texts: three -t options make 1, while one -t with --ids
    // makes 2 and is refused.
    const int sources = (texts.empty() ? 0 : 1) + (text_file.empty() ? 0 : 1) + (ids.empty() ? 0 : 1);
    if (sources == 0) throw UsageError("give texts with -t, a file with -f, or token ids with --ids");
    if (sources > 1) throw UsageError("-t, -f and --ids exclude each other");
    if (!text_file.empty()) {
        texts = read_lines(text_file);
        // Only an empty file ends up here; one that holds a single line break has one empty text.
        if (texts.empty()) throw UsageError("--file " + text_file + " has no lines");
    }
    // kavio_embedding_encode_text takes at most this many texts (kavio.h);
    // said here, before the model loads, with the count that passed it.
    constexpr size_t kMaxTexts = 65536;
    // The limit also keeps the count well inside int32_t for the cast in the encode input.
    if (texts.size() > kMaxTexts) {
        throw UsageError(std::string(text_file.empty() ? "-t gives " : "--file " + text_file + " has ") +
                         std::to_string(texts.size()) + (text_file.empty() ? " texts" : " lines") +
                         "; one call embeds at most " + std::to_string(kMaxTexts) +
                         " texts (kavio_embedding_encode_text's limit): split the file");
    }
    if (!texts.empty()) {
        Runtime runtime(common);
        if (!runtime.ok()) return kExitFailure;
        kavio_Embedding* handle = nullptr;
        if (open_embedding(common, options, pooling, normalize, &handle) != KAVIO_OK) return kExitFailure;
        std::vector<const char*> pointers;
        // The pointers refer into texts, which must not change until the encode call has returned.
        for (const std::string& text : texts) pointers.push_back(text.c_str());
        kavio_EmbeddingEncodeTextInput input{pointers.data(), static_cast<int32_t>(pointers.size())};
        kavio_EmbeddingEncodeOutput output{};
        const int32_t status = kavio_embedding_encode_text(handle, &input, &output);
        int exit_code = kExitOk;
        if (status != KAVIO_OK) {
            exit_code = report_failure("kavio_embedding_encode_text", status);
        } else {
            print_vectors(output);
        }
        // The vectors and the handle go first; the Runtime, declared earlier in this block, shuts
        // down after them on return.
        kavio_free(output.embeddings);
        kavio_embedding_destroy(handle);
        return exit_code;
    }
    // Called before the runtime starts, so malformed ids are reported at once. It also refuses
    // empty rows, which makes width at least 1 below.
    const std::vector<std::vector<int64_t>> rows = parse_rows(ids);

    // Rows of different lengths share one matrix: shorter rows are padded and
    // the mask drops the padding.
    size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.size());
    // "1 2 3;4 5" has width 3 and becomes {1, 2, 3, 4, 5, 0} with the mask {1, 1, 1, 1, 1, 0}.
    // Since 0 is also an accepted token id, only the mask tells padding from input.
    std::vector<int64_t> matrix(rows.size() * width, 0);
    std::vector<int64_t> mask(rows.size() * width, 0);
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t c = 0; c < rows[r].size(); ++c) {
            matrix[r * width + c] = rows[r][c];
            mask[r * width + c] = 1;
        }
    }

    // Both are installed ahead of the model load, so the load can show its bar and the bar's
    // callback can stop it after Ctrl-C; no CancelScope exists yet at that point.
    install_interrupt_handler();
    install_progress_bars();
    Runtime runtime(common);
    if (!runtime.ok()) return kExitFailure;
    kavio_Embedding* handle = nullptr;
    if (open_embedding(common, options, pooling, normalize, &handle) != KAVIO_OK) return kExitFailure;
    kavio_EmbeddingEncodeInput input{};
    input.input_ids = matrix.data();
    input.attention_mask = mask.data();
    input.batch_size = static_cast<int32_t>(rows.size());
    input.seq_len = static_cast<int32_t>(width);
    kavio_EmbeddingEncodeOutput output{};
    int32_t status;
    {
        // The inner block ends the scope before the handle is destroyed, so the watcher thread
        // cannot cancel a handle that is gone. It also erases an unfinished bar before the result
        // or error is printed.
        const CancelScope scope(nullptr, nullptr, handle);
        status = kavio_embedding_encode(handle, &input, &output);
    }
    int exit_code = kExitOk;
    if (status != KAVIO_OK) {
        exit_code = report_failure("kavio_embedding_encode", status);
    } else {
        print_vectors(output);
    }
    kavio_free(output.embeddings);
    kavio_embedding_destroy(handle);
    return exit_code;
}

int run_rerank(int argc, char** argv) {
    CommonOptions common;
    EmbeddingOptions options;
    std::string query;
    std::vector<std::string> documents;
    Command command("rerank", "-m MODEL -q QUERY -d DOC [-d DOC]... [options]",
                    "Scores documents against a query with a cross-encoder and prints the raw scores\n"
                    "in document order as JSON: {\"scores\": [...]}.");
    add_embedding_options(command, options);
    command.add({"query", 'q', "TEXT", "the query (required)", [&](const std::string& v) { query = v; }});
    command.add({"document", 'd', "TEXT", "a document (repeatable, at least one)",
                 [&](const std::string& v) { documents.push_back(v); }});
    add_common_options(command, common);
    if (!command.parse(argc, argv, 2)) return kExitOk;
    if (options.model.empty()) throw UsageError("missing -m/--model");
    if (query.empty()) throw UsageError("missing -q/--query");
    // Counts entries, so an empty -d passes, whereas an empty query is refused above.
    if (documents.empty()) throw UsageError("give at least one document with -d");

    install_interrupt_handler();
    install_progress_bars();
    Runtime runtime(common);
    if (!runtime.ok()) return kExitFailure;
    kavio_Embedding* handle = nullptr;
    // Pooling and normalizing have no options in this subcommand, so the handle is opened with the
    // default and without scaling.
    if (open_embedding(common, options, KAVIO_EMBEDDING_POOLING_DEFAULT, false, &handle) != KAVIO_OK) {
        return kExitFailure;
    }
    std::vector<const char*> texts;
    // The scores come back by position, so the order of the -d options must be kept here.
    for (const std::string& document : documents) texts.push_back(document.c_str());
    kavio_EmbeddingRerankInput input{};
    input.query = query.c_str();
    input.documents = texts.data();
    input.document_count = static_cast<int32_t>(texts.size());
    kavio_EmbeddingRerankOutput output{};
    int32_t status;
    {
        // As in run_embed, the scope must end before the handle is destroyed and before anything
        // is printed.
        const CancelScope scope(nullptr, nullptr, handle);
        status = kavio_embedding_rerank(handle, &input, &output);
    }
    int exit_code = kExitOk;
    if (status != KAVIO_OK) {
        exit_code = report_failure("kavio_embedding_rerank", status);
    } else {
        std::fputs("{\"scores\": [", stdout);
        for (int32_t i = 0; i < output.score_count; ++i) {
            if (i > 0) std::fputs(", ", stdout);
            // A score that is not finite prints as null and so keeps its place, leaving later
            // scores matched to their documents.
            print_number(output.scores[i]);
        }
        std::fputs("]}\n", stdout);
    }
    // Released after a failed call as well, since both outcomes meet here; the Runtime shuts down
    // last, on return.
    kavio_free(output.scores);
    kavio_embedding_destroy(handle);
    return exit_code;
}

} // namespace kavio_cli
