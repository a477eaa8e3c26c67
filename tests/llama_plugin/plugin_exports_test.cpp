// The plugin file opened directly with the dynamic loader: its three exports
// and the C tables its packages hand out.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kavio/plugin.h"
#include "oracle_chain.hpp"
#include "plugin_session.hpp"
#include "vlm_session.hpp"

namespace {

// Opens the plugin library anew for each test and looks up its three entry points by name, without
// starting the kavio runtime. The tables and backends run code that lives in the library, so a
// test destroys them in its body, before TearDown closes the handle.
class PluginFile : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves the library's undefined symbols at once, so a missing one fails here
        // with a dlerror text and not at some later call. RTLD_LOCAL keeps its symbols out of the
        // global scope, which is why they are looked up through this handle.
        library_ = dlopen(KAVIO_PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        // dlsym returns an untyped address. The casts are unchecked, so the function types in
        // kavio/plugin.h must match what the plugin exports; the assertions below can catch a
        // missing name but not a changed signature.
        abi_ = reinterpret_cast<kavio_PluginAbiVersionFn>(dlsym(library_, "kavio_plugin_abi_version"));
        id_ = reinterpret_cast<kavio_PluginIdFn>(dlsym(library_, "kavio_plugin_id"));
        open_ = reinterpret_cast<kavio_PluginOpenFn>(dlsym(library_, "kavio_plugin_open"));
        ASSERT_NE(abi_, nullptr);
        ASSERT_NE(id_, nullptr);
        ASSERT_NE(open_, nullptr);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when an assertion in SetUp failed, so the handle may still
        // be null here.
        if (library_ != nullptr) dlclose(library_);
    }

    void* library_ = nullptr;
    kavio_PluginAbiVersionFn abi_ = nullptr;
    kavio_PluginIdFn id_ = nullptr;
    kavio_PluginOpenFn open_ = nullptr;
};

TEST_F(PluginFile, ExportsNameTheAbiAndTheId) {
    EXPECT_EQ(abi_(), KAVIO_PLUGIN_ABI_VERSION);
    ASSERT_NE(id_(), nullptr);
    EXPECT_STREQ(id_(), "llama_cpp");
}

TEST_F(PluginFile, PackageTableDescribesItsBackends) {
    kavio_PluginTable* package = open_();
    ASSERT_NE(package, nullptr);
    EXPECT_EQ(package->struct_size, 72u);
    EXPECT_EQ(package->context, static_cast<void*>(package));
    // An exact comparison of the bit mask: an additional modality fails the test just as a missing
    // one does.
    EXPECT_EQ(package->modalities, KAVIO_MODALITY_LLM | KAVIO_MODALITY_VLM | KAVIO_MODALITY_EMBEDDING);
    ASSERT_NE(package->version, nullptr);
    EXPECT_STREQ(package->version(package->context), "llama.cpp-public-api/1");
    ASSERT_NE(package->get_device_list, nullptr);
    ASSERT_NE(package->create_llm, nullptr);
    ASSERT_NE(package->create_vlm, nullptr);
    ASSERT_NE(package->create_embedding, nullptr);
    ASSERT_NE(package->destroy, nullptr);

    kavio_VlmTable* vlm = package->create_vlm(package->context);
    ASSERT_NE(vlm, nullptr);
    EXPECT_EQ(vlm->struct_size, 112u);
    EXPECT_EQ(vlm->context, static_cast<void*>(vlm));
    EXPECT_NE(vlm->chat, nullptr);
    EXPECT_NE(vlm->create_sequence, nullptr);
    kavio_VlmCapabilities caps{};
    // No model has been created in this backend yet, so it has no capabilities to report and must
    // return an error instead of a successful answer with both flags false.
    EXPECT_EQ(vlm->get_capabilities(vlm->context, &caps), KAVIO_ERROR_NOT_INITIALIZED);
    vlm->destroy(vlm->context);

    kavio_EmbeddingTable* embedding = package->create_embedding(package->context);
    ASSERT_NE(embedding, nullptr);
    EXPECT_EQ(embedding->struct_size, 88u);
    EXPECT_EQ(embedding->context, static_cast<void*>(embedding));
    EXPECT_NE(embedding->rerank, nullptr);
    kavio_EmbeddingEncodeOutput vectors{};
    // The request is null as well, so this also fixes the order of the checks: the missing model
    // is reported before the argument is looked at.
    EXPECT_EQ(embedding->encode(embedding->context, nullptr, &vectors), KAVIO_ERROR_NOT_INITIALIZED);
    ASSERT_NE(embedding->tokenize, nullptr);
    ASSERT_NE(embedding->encode_text, nullptr);
    kavio_TokenizeOutput tokens{};
    EXPECT_EQ(embedding->tokenize(embedding->context, nullptr, &tokens), KAVIO_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(embedding->encode_text(embedding->context, nullptr, &vectors), KAVIO_ERROR_NOT_INITIALIZED);
    embedding->destroy(embedding->context);

    kavio_LlmTable* llm = package->create_llm(package->context);
    ASSERT_NE(llm, nullptr);
    EXPECT_EQ(llm->struct_size, 144u);
    EXPECT_EQ(llm->context, static_cast<void*>(llm));
    // The slots have different function types; casting each to const void* lets one loop check
    // them all. The list is kept by hand, so a new function in the table needs its own entry. A
    // failure shows a null slot without naming it.
    for (const void* slot : {reinterpret_cast<const void*>(llm->create),
                             reinterpret_cast<const void*>(llm->reset),
                             reinterpret_cast<const void*>(llm->save_kv_cache),
                             reinterpret_cast<const void*>(llm->load_kv_cache),
                             reinterpret_cast<const void*>(llm->apply_chat_template),
                             reinterpret_cast<const void*>(llm->generate),
                             reinterpret_cast<const void*>(llm->get_model_info),
                             reinterpret_cast<const void*>(llm->get_runtime_stats),
                             reinterpret_cast<const void*>(llm->destroy),
                             reinterpret_cast<const void*>(llm->tokenize),
                             reinterpret_cast<const void*>(llm->detokenize),
                             reinterpret_cast<const void*>(llm->set_logit_bias),
                             reinterpret_cast<const void*>(llm->chat),
                             reinterpret_cast<const void*>(llm->create_sequence)}) {
        EXPECT_NE(slot, nullptr);
    }
    // An empty backend answers every operation but create with NOT_INITIALIZED.
    EXPECT_EQ(llm->reset(llm->context), KAVIO_ERROR_NOT_INITIALIZED);
    // The output record is valid here, so the error can come from nothing but the absent model.
    kavio_LlmModelInfo info{};
    EXPECT_EQ(llm->get_model_info(llm->context, &info), KAVIO_ERROR_NOT_INITIALIZED);
    kavio_DetokenizeOutput text{};
    EXPECT_EQ(llm->tokenize(llm->context, nullptr, &tokens), KAVIO_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(llm->detokenize(llm->context, nullptr, &text), KAVIO_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(llm->set_logit_bias(llm->context, nullptr), KAVIO_ERROR_NOT_INITIALIZED);
    // The backends are destroyed before the package that created them, the order the other tests
    // in this fixture keep too.
    llm->destroy(llm->context);
    package->destroy(nullptr);  // a null context is ignored
    package->destroy(package->context);
}

// Guards whatever state the two packages share in the process: destroying the first must not shut
// down something the second still needs. The proof is a full load and generation through the
// second after the first is gone.
TEST_F(PluginFile, SecondPackageIsIndependentAndOutlivesTheFirst) {
    kavio_PluginTable* first = open_();
    kavio_PluginTable* second = open_();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_NE(first->context, second->context);
    // Destroyed before the second package has created anything, so its backend has to start up
    // after this teardown.
    first->destroy(first->context);

    // The llama.cpp backend still runs for the second package: it loads and
    // generates through its own tables.
    kavio_LlmTable* llm = second->create_llm(second->context);
    ASSERT_NE(llm, nullptr);
    const std::string path = llama_e2e::fixture("oracle.gguf");
    const kavio_LlmCreateInput input = llama_e2e::create_input(path);
    ASSERT_EQ(llm->create(llm->context, &input), KAVIO_OK);
    const int32_t tokens[] = {1, 266};
    kavio_GenerationConfig config{};
    // The budget of three is used up by " world", "," and " the", which is why the finish reason
    // below is "length" and not "eos".
    config.max_tokens = 3;
    kavio_LlmGenerateInput request{};
    request.tokens = tokens;
    request.token_count = 2;
    request.config = &config;
    kavio_LlmGenerateOutput output{};
    ASSERT_EQ(llm->generate(llm->context, &request, &output), KAVIO_OK);
    EXPECT_STREQ(output.text, " world, the");
    EXPECT_STREQ(output.finish_reason, "length");
    // The caller owns the generated text. On this direct path it is released with std::free,
    // whereas generate() in plugin_session.cpp goes through the runtime and uses kavio_free.
    std::free(output.text);
    llm->destroy(llm->context);
    second->destroy(second->context);
}

// A create on a backend that already holds a model must replace it entirely or not at all. The
// test loads a good pair, makes a second create fail, and then checks that the first pair still
// answers and generates.
TEST_F(PluginFile, FailedSecondCreateKeepsTheLoadedVlmModel) {
    kavio_PluginTable* package = open_();
    ASSERT_NE(package, nullptr);
    kavio_VlmTable* vlm = package->create_vlm(package->context);
    ASSERT_NE(vlm, nullptr);
    const kavio_VlmCreateInput good = llama_e2e::vlm_input(llama_e2e::fixture("oracle.gguf"),
                                                           llama_e2e::fixture("mmproj_vision.gguf"));
    ASSERT_EQ(vlm->create(vlm->context, &good), KAVIO_OK);

    // A second create on the same backend that fails at the projector, after
    // the new language model and context were made, leaves the first ones.
    const kavio_VlmCreateInput bad = llama_e2e::vlm_input(llama_e2e::fixture("oracle.gguf"),
                                                          llama_e2e::fixture("mmproj_none.gguf"));
    EXPECT_EQ(vlm->create(vlm->context, &bad), KAVIO_ERROR_INVALID_MODEL_FORMAT);
    kavio_VlmCapabilities caps{};
    ASSERT_EQ(vlm->get_capabilities(vlm->context, &caps), KAVIO_OK);
    // The vision flag has to come from the first projector. Had the failed create emptied the
    // backend, the call above would have returned NOT_INITIALIZED, as it does for a backend
    // without a model.
    EXPECT_TRUE(caps.supports_vision);

    // No config is set, so the request names no token limit and the run is expected to stop by
    // itself with "eos". The text is compared in full, which shows that the language model and its
    // context survived, not just the capability flags.
    kavio_VlmGenerateInput request{};
    request.prompt = "Hello";
    kavio_VlmGenerateOutput output{};
    ASSERT_EQ(vlm->generate(vlm->context, &request, &output), KAVIO_OK);
    EXPECT_STREQ(output.text, kavio::fixtures::kContinuationAfterHello);
    EXPECT_STREQ(output.finish_reason, "eos");
    std::free(output.text);
    vlm->destroy(vlm->context);
    package->destroy(package->context);
}

}  // namespace
