// Files crafted to reach the places where llama.cpp aborts or allocates what
// the file asks for instead of returning an error; the plugin refuses them
// before llama.cpp reads them.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "vlm_session.hpp"

namespace llama_e2e {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A GGUF string: u64 length, then the bytes.
std::string gguf_string(const std::string& text) {
    std::string out(8, '\0');
    const uint64_t length = text.size();
    std::memcpy(out.data(), &length, sizeof(length));
    return out + text;
}

// A copy of a fixture whose vocabulary holds the text "<0xC3>" twice: the
// entry of byte 0xA9 is overwritten with that of byte 0xC3.
std::string with_duplicate_token(const std::string& fixture_name, const std::string& path) {
    std::string bytes = read_file(fixture(fixture_name));
    const std::size_t at = bytes.find(gguf_string("<0xA9>"));
    EXPECT_NE(at, std::string::npos) << fixture_name;
    if (at != std::string::npos) bytes.replace(at, 14, gguf_string("<0xC3>"));
    write_file(path, bytes);
    return path;
}

using HostileModelFile = VlmSession;

// llama.cpp asserts that every token text is distinct.
TEST_F(HostileModelFile, DuplicateTokenTextIsRefusedForEveryKind) {
    const std::string llm = with_duplicate_token("oracle.gguf", temp_path("dup_llm.gguf"));
    const std::string embedding = with_duplicate_token("llama_embed.gguf", temp_path("dup_embed.gguf"));
    const std::string because = ": token 198 repeats the text of an earlier token";  // 3 + 0xC3

    kavio_LLM* llm_handle = nullptr;
    EXPECT_EQ(create(create_input(llm), &llm_handle), KAVIO_ERROR_INVALID_MODEL_FORMAT);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, "llama_cpp: refusing GGUF model " + llm + because)) << captured_text();

    kavio_EmbeddingCreateInput input{};
    input.model_path = embedding.c_str();
    input.plugin_id = kPluginId;
    kavio_Embedding* embedding_handle = nullptr;
    EXPECT_EQ(kavio_embedding_create(&input, &embedding_handle), KAVIO_ERROR_INVALID_MODEL_FORMAT);
    EXPECT_EQ(embedding_handle, nullptr);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, "llama_cpp embedding: refusing " + embedding + because))
        << captured_text();

    kavio_VLM* vlm_handle = nullptr;
    EXPECT_EQ(create_vlm(vlm_input(llm, fixture("mmproj_vision.gguf")), &vlm_handle),
              KAVIO_ERROR_INVALID_MODEL_FORMAT);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, "llama_cpp VLM: refusing " + llm + because)) << captured_text();
}

// A state file of the oracle model after a short generation, the offset of
// its architecture name (u32 length, then the bytes) and the text a fresh
// generation gives after it is loaded.
class HostileStateFile : public PluginSession {
protected:
    void SetUp() override {
        PluginSession::SetUp();
        handle_ = load("oracle.gguf", 64);
        ASSERT_NE(handle_, nullptr);
        request_.tokens = {1, 266, 271, 272};
        request_.max_tokens = 4;
        expected_ = generate(handle_, request_);
        ASSERT_EQ(expected_.status, KAVIO_OK);
        const std::string path = temp_path("oracle.session");
        kavio_KvCacheSaveInput save{path.c_str()};
        ASSERT_EQ(kavio_llm_save_kv_cache(handle_, &save, nullptr), KAVIO_OK);
        state_ = read_file(path);
        uint32_t tokens = 0;
        ASSERT_GT(state_.size(), 16u);
        std::memcpy(&tokens, state_.data() + 8, sizeof(tokens));
        name_at_ = 12 + 4 * static_cast<std::size_t>(tokens);
        ASSERT_EQ(state_.substr(name_at_, 9), std::string("\x05\0\0\0llama", 9));
    }

    kavio_LLM* handle_ = nullptr;
    Request request_;
    Generation expected_;
    std::string state_;
    std::size_t name_at_ = 0;
};

TEST_F(HostileStateFile, BadArchitectureNameIsRefusedAndTheCacheKept) {
    struct Case {
        const char* name;
        std::string replacement;  // of the length and the name
    };
    const Case cases[] = {
        // llama.cpp would allocate (and clear) 4 GiB for the name.
        {"length beyond the file", std::string("\xff\xff\xfe\xff", 4) + "llama"},
        {"another architecture", std::string("\x05\0\0\0", 4) + "gpt2x"},
        {"shorter name", std::string("\x04\0\0\0", 4) + "llam"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = state_;
        bytes.replace(name_at_, c.replacement.size(), c.replacement);
        const std::string path = temp_path("hostile.session");
        write_file(path, bytes);
        clear_log();
        kavio_KvCacheLoadInput input{path.c_str()};
        EXPECT_EQ(kavio_llm_load_kv_cache(handle_, &input, nullptr), KAVIO_ERROR_INVALID_MODEL_FORMAT);
        EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, "llama_cpp: failed to load session " + path)) << captured_text();
        // Refused before llama.cpp read it: the cache still serves the prompt.
        clear_log();
        const Generation again = generate(handle_, request_);
        ASSERT_EQ(again.status, KAVIO_OK);
        EXPECT_EQ(again.text, expected_.text);
        EXPECT_EQ(reuse_lines().size(), 1u) << captured_text();
    }
}

// After the name: the stream count, the cell count, then per cell its
// position, its sequence count and the sequence ids. A file cut right after a
// huge sequence count made llama.cpp's file reader loop on reads past the end.
TEST_F(HostileStateFile, CountInACutFileEndsTheLoad) {
    const std::size_t sequence_count_at = name_at_ + 9 + 4 + 4 + 4;
    ASSERT_EQ(state_.substr(sequence_count_at, 4), std::string("\x01\0\0\0", 4));
    const std::string path = temp_path("cut_cells.session");
    write_file(path, state_.substr(0, sequence_count_at) + std::string("\xff\xff\xff\x7f", 4));
    kavio_KvCacheLoadInput input{path.c_str()};
    EXPECT_EQ(kavio_llm_load_kv_cache(handle_, &input, nullptr), KAVIO_ERROR_INVALID_MODEL_FORMAT);
    // llama.cpp had started on the cache: it is empty now, and still works.
    const Generation again = generate(handle_, request_);
    ASSERT_EQ(again.status, KAVIO_OK);
    EXPECT_EQ(again.text, expected_.text);
}

}  // namespace
}  // namespace llama_e2e
