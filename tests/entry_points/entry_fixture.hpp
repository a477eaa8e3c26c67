// Common ground of the entry-point tests: the test plugins installed, a fresh
// script, quiet logging, valid records to start from, and handles that are
// released when a test ends.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavio/kavio.h"
#include "raw_table_plugin.hpp"
#include "scripted_plugin.hpp"

namespace kavio_test {

kavio_LlmCreateInput llm_create_input(const char* plugin = kScriptedPlugin);
kavio_VlmCreateInput vlm_create_input(const char* plugin = kScriptedPlugin);
kavio_EmbeddingCreateInput embedding_create_input(const char* plugin = kScriptedPlugin);

std::string last_error();

// Puts a known text into the calling thread's last error and returns it.
std::string plant_last_error();

// The last error of a call that failed with status and no explanation of its
// own: "<frame>: " and the status's message.
std::string status_text(const std::string& frame, int status);

// True when every byte of the record is zero.
template <typename Record>
bool all_zero(const Record& record) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    for (std::size_t i = 0; i < sizeof(Record); ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

class EntryPointTest : public ::testing::Test {
public:
    // Live handles on the given plugin; the test fails when one cannot be made.
    kavio_LLM* open_llm(const char* plugin = kScriptedPlugin);
    kavio_VLM* open_vlm(const char* plugin = kScriptedPlugin);
    kavio_Embedding* open_embedding(const char* plugin = kScriptedPlugin);

protected:
    void SetUp() override;
    void TearDown() override;

private:
    std::vector<kavio_LLM*> llms_;
    std::vector<kavio_VLM*> vlms_;
    std::vector<kavio_Embedding*> embeddings_;
};

}  // namespace kavio_test
