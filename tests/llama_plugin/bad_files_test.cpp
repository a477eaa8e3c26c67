// Files that are not what they should be, given to every kind of create and
// to the KV-cache load: a directory, an empty file, files of other formats and
// cut-off fixtures. Each is refused with its status, hands out no handle and
// leaves what was loaded before untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "media_files.hpp"
#include "vlm_session.hpp"

namespace llama_e2e {
namespace {

using BadFiles = VlmSession;

// A copy of a fixture cut to its first bytes.
std::string truncated(const std::string& fixture_name, std::uintmax_t keep, const std::string& path) {
    std::filesystem::copy_file(fixture(fixture_name), path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(path, keep);
    return path;
}

struct BadModel {
    const char* name;
    std::string path;
    int32_t llm;        // status of each kind of create with the file as the model
    int32_t embedding;
    int32_t vlm;
};

TEST_F(BadFiles, CreatesRefuseFilesThatAreNoModel) {
    const std::string directory = temp_path("model_directory");
    ::mkdir(directory.c_str(), 0700);
    const std::string empty = temp_path("empty.gguf");
    write_file(empty, "");
    const std::string png = temp_path("picture.gguf");
    write_png(png, 4, 4);
    const std::string text = temp_path("notes.gguf");
    write_file(text, "GGUF is the format this file pretends to be.\n");
    const auto oracle_size = std::filesystem::file_size(fixture("oracle.gguf"));
    const auto llama_embed_size = std::filesystem::file_size(fixture("llama_embed.gguf"));
    constexpr int32_t refused = KAVIO_ERROR_MODEL_LOAD;
    const BadModel cases[] = {
        {"directory", directory, refused, refused, KAVIO_ERROR_FILE_NOT_FOUND},
        {"empty file", empty, refused, refused, refused},
        {"PNG image", png, refused, refused, refused},
        {"text file", text, refused, refused, refused},
        // Magic and version only; then the header of a file cut at 64 bytes.
        {"GGUF magic only", truncated("oracle.gguf", 8, temp_path("magic.gguf")), refused, refused, refused},
        {"cut in the metadata", truncated("oracle.gguf", 64, temp_path("cut64.gguf")), refused, refused, refused},
        // Metadata whole, tensor data missing: llama.cpp must not map past the end.
        {"cut in the tensor data", truncated("oracle.gguf", oracle_size / 2, temp_path("half.gguf")), refused, refused,
         refused},
        // Tensor data ends padded to 32 bytes: cutting 32 always takes some data.
        {"end of the data missing", truncated("oracle.gguf", oracle_size - 32, temp_path("short.gguf")), refused,
         refused, refused},
        {"embedding model cut", truncated("llama_embed.gguf", llama_embed_size / 2, temp_path("half_embed.gguf")),
         refused, refused, refused},
    };
    kavio_LLM* survivor = load("oracle.gguf", 64);
    ASSERT_NE(survivor, nullptr);
    Request request;
    request.tokens = {1, 266, 271};
    request.max_tokens = 4;
    const Generation before = generate(survivor, request);
    ASSERT_EQ(before.status, KAVIO_OK);

    for (const BadModel& c : cases) {
        SCOPED_TRACE(c.name);
        kavio_LLM* llm = reinterpret_cast<kavio_LLM*>(1);
        EXPECT_EQ(create(create_input(c.path, 64), &llm), c.llm);
        EXPECT_EQ(llm, nullptr);

        kavio_EmbeddingCreateInput embedding_input{};
        embedding_input.model_path = c.path.c_str();
        embedding_input.plugin_id = kPluginId;
        kavio_Embedding* embedding = reinterpret_cast<kavio_Embedding*>(1);
        EXPECT_EQ(kavio_embedding_create(&embedding_input, &embedding), c.embedding);
        EXPECT_EQ(embedding, nullptr);

        kavio_VLM* vlm = reinterpret_cast<kavio_VLM*>(1);
        EXPECT_EQ(create_vlm(vlm_input(c.path, fixture("mmproj_vision.gguf")), &vlm), c.vlm);
        EXPECT_EQ(vlm, nullptr);
    }
    const Generation after = generate(survivor, request);
    ASSERT_EQ(after.status, KAVIO_OK);
    EXPECT_EQ(after.text, before.text);
}

// libmtmd itself would load a projector whose tensor data is cut off.
TEST_F(BadFiles, CutProjectorIsRefused) {
    const auto size = std::filesystem::file_size(fixture("mmproj_vision.gguf"));
    for (std::uintmax_t keep : {std::uintmax_t{8}, std::uintmax_t{64}, size / 2, size - 32}) {
        SCOPED_TRACE(keep);
        const std::string path = truncated("mmproj_vision.gguf", keep, temp_path("cut_mmproj.gguf"));
        kavio_VLM* vlm = reinterpret_cast<kavio_VLM*>(1);
        clear_log();
        EXPECT_EQ(create_vlm(vlm_input(fixture("oracle.gguf"), path), &vlm), KAVIO_ERROR_MODEL_LOAD);
        EXPECT_EQ(vlm, nullptr);
        if (keep > 64) {  // the metadata is whole: the plugin says which tensor is cut
            EXPECT_FALSE(lines_starting_with("llama_cpp VLM: refusing projector " + path + ": the data of tensor ").empty())
                << captured_text();
        }
    }
}

TEST_F(BadFiles, KvLoadRefusesFilesThatAreNoStateAndKeepsTheCache) {
    kavio_LLM* handle = load("oracle.gguf", 64);
    ASSERT_NE(handle, nullptr);
    Request request;
    request.tokens = {1, 266, 271, 272};
    request.max_tokens = 4;
    const Generation expected = generate(handle, request);
    ASSERT_EQ(expected.status, KAVIO_OK);

    const std::string directory = temp_path("state_directory");
    ::mkdir(directory.c_str(), 0700);
    const std::string empty = temp_path("empty.session");
    write_file(empty, "");
    const std::string model = fixture("oracle.gguf");  // a file of another format
    const std::string header_only = temp_path("header_only.session");
    const std::string saved = temp_path("whole.session");
    kavio_KvCacheSaveInput save{saved.c_str()};
    ASSERT_EQ(kavio_llm_save_kv_cache(handle, &save, nullptr), KAVIO_OK);
    std::filesystem::copy_file(saved, header_only);
    std::filesystem::resize_file(header_only, 12);  // magic, version, token count

    struct Case {
        std::string path;
        int32_t status;
        std::string log;
    };
    const Case cases[] = {
        {directory, KAVIO_ERROR_INVALID_MODEL_FORMAT, "llama_cpp: session " + directory + " is not a readable regular file"},
        {empty, KAVIO_ERROR_INVALID_MODEL_FORMAT, "llama_cpp: failed to load session " + empty},
        {model, KAVIO_ERROR_INVALID_MODEL_FORMAT, "llama_cpp: failed to load session " + model},
        {header_only, KAVIO_ERROR_INVALID_MODEL_FORMAT, "llama_cpp: failed to load session " + header_only},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        clear_log();
        kavio_KvCacheLoadInput input{c.path.c_str()};
        EXPECT_EQ(kavio_llm_load_kv_cache(handle, &input, nullptr), c.status);
        EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, c.log)) << captured_text();
        clear_log();
        const Generation again = generate(handle, request);
        ASSERT_EQ(again.status, KAVIO_OK);
        EXPECT_EQ(again.text, expected.text);
        EXPECT_EQ(reuse_lines().size(), 1u) << captured_text();
    }
}

}  // namespace
}  // namespace llama_e2e
