/*
 * Gives each test a runtime with no plugins left over and wraps the C API in calls that need
 * little more than a plugin id. SetUp resets the environment variable and log level and starts the
 * capture; a test then registers plugins or calls init_with_root, and TearDown unloads them. The
 * create helpers fill in placeholder paths, and create_transient builds on them for code that
 * loops over model kinds.
 */
#include "plugin_host_test.hpp"

#include <dlfcn.h>
#include <stdlib.h>

namespace plugin_host {

void PluginHostTest::SetUp() {
    unsetenv("KAVIO_PLUGIN_PATH");
    kavio_log_level = KAVIO_LOG_TRACE;
    start_log_capture();
}

void PluginHostTest::TearDown() {
    // Unload whatever is left, including plugins registered without init.
    if (kavio_deinit() == KAVIO_ERROR_NOT_INITIALIZED) {
        // Deinit refuses while the runtime is not initialized, yet plugins may have been
        // registered. An init over an empty directory adds no plugin and makes the second deinit
        // possible.
        PluginRoot empty;
        empty.use();
        if (kavio_init() == KAVIO_OK) kavio_deinit();
    }
    stop_log_capture();
    kavio_log_level = KAVIO_LOG_TRACE;
    unsetenv("KAVIO_PLUGIN_PATH");
}

void PluginHostTest::init_with_root() {
    root.use();
    ASSERT_EQ(kavio_init(), KAVIO_OK) << kavio_last_error_message();
}

bool file_is_loaded(const std::filesystem::path& file) {
    // RTLD_NOLOAD yields a handle only if the library is already resident. That handle counts as a
    // reference, so without the dlclose the check itself would keep the library loaded.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

std::vector<std::string> listed_ids() {
    kavio_PluginList list{};
    EXPECT_EQ(kavio_get_plugin_list(&list), KAVIO_OK);
    std::vector<std::string> ids;
    for (int32_t i = 0; i < list.plugin_count; ++i) ids.emplace_back(list.plugin_ids[i]);
    // The id texts lie in the same block as the pointer array, so they are copied into strings
    // first and one free releases both.
    kavio_free(list.plugin_ids);
    return ids;
}

int32_t create_llm(const char* plugin_id, kavio_LLM** handle, const char* model_path) {
    kavio_LlmCreateInput input{};
    input.model_path = model_path;
    input.plugin_id = plugin_id;
    return kavio_llm_create(&input, handle);
}

int32_t create_vlm(const char* plugin_id, kavio_VLM** handle) {
    kavio_VlmCreateInput input{};
    input.model_path = "model";
    input.mmproj_path = "projector";
    input.plugin_id = plugin_id;
    return kavio_vlm_create(&input, handle);
}

int32_t create_embedding(const char* plugin_id, kavio_Embedding** handle) {
    kavio_EmbeddingCreateInput input{};
    input.model_path = "model";
    input.plugin_id = plugin_id;
    return kavio_embedding_create(&input, handle);
}

const char* kind_name(ModelKind kind) {
    switch (kind) {
        case ModelKind::llm:
            return "llm";
        case ModelKind::vlm:
            return "vlm";
        case ModelKind::embedding:
            return "embedding";
    }
    return "";
}

int32_t create_transient(ModelKind kind, const char* plugin_id) {
    switch (kind) {
        case ModelKind::llm: {
            kavio_LLM* handle = nullptr;
            const int32_t status = create_llm(plugin_id, &handle);
            if (status == KAVIO_OK) {
                // A failed destroy is recorded as a test failure but does not change the returned
                // status, which is that of the create call.
                EXPECT_EQ(kavio_llm_destroy(handle), KAVIO_OK);
            }
            return status;
        }
        case ModelKind::vlm: {
            kavio_VLM* handle = nullptr;
            const int32_t status = create_vlm(plugin_id, &handle);
            if (status == KAVIO_OK) {
                EXPECT_EQ(kavio_vlm_destroy(handle), KAVIO_OK);
            }
            return status;
        }
        case ModelKind::embedding: {
            kavio_Embedding* handle = nullptr;
            const int32_t status = create_embedding(plugin_id, &handle);
            if (status == KAVIO_OK) {
                EXPECT_EQ(kavio_embedding_destroy(handle), KAVIO_OK);
            }
            return status;
        }
    }
    return KAVIO_ERROR_UNKNOWN;
}

int32_t modalities_status(const char* plugin_id) {
    uint32_t modalities = 0;
    return kavio_get_plugin_modalities(plugin_id, &modalities);
}

}  // namespace plugin_host
