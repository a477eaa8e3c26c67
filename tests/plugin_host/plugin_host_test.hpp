// The fixture every plugin-host test starts from: a fresh plugin root, the
// log captured, KAVIO_PLUGIN_PATH unset, and the runtime emptied again
// afterwards whatever state a case left it in.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kavio/kavio.h"
#include "support/log_capture.hpp"
#include "plugin_root.hpp"

namespace plugin_host {

using namespace kavio_test;  // the shared log capture

class PluginHostTest : public ::testing::Test {
   protected:
    void SetUp() override;
    void TearDown() override;

    // Points the runtime at root and initialises it.
    void init_with_root();

    PluginRoot root;
};

// Whether the dynamic loader holds this file in the process (it is not
// loaded by asking).
bool file_is_loaded(const std::filesystem::path& file);

// The ids kavio_get_plugin_list reports, in its order.
std::vector<std::string> listed_ids();

// Create calls with a record that passes the runtime's argument checks.
int32_t create_llm(const char* plugin_id, kavio_LLM** handle, const char* model_path = "model");
int32_t create_vlm(const char* plugin_id, kavio_VLM** handle);
int32_t create_embedding(const char* plugin_id, kavio_Embedding** handle);

enum class ModelKind { llm, vlm, embedding };
constexpr ModelKind kModelKinds[] = {ModelKind::llm, ModelKind::vlm, ModelKind::embedding};
// "llm", "vlm" or "embedding", as in frame names and plugin event lines.
const char* kind_name(ModelKind kind);
// Creates a model of that kind and destroys it again at once if that worked.
int32_t create_transient(ModelKind kind, const char* plugin_id);

// The modalities query's status, for plugins that are expected to fail.
int32_t modalities_status(const char* plugin_id);

}  // namespace plugin_host
