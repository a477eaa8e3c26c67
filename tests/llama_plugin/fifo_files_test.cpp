// A FIFO in place of any file the plugin reads is refused at once: opening a
// FIFO for reading waits for a writer, so every call runs in a child process
// with a time bound, and a hang fails the test instead of stopping the run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "bounded_child.hpp"
#include "embedding_session.hpp"
#include "vlm_session.hpp"

namespace llama_e2e {
namespace {

using FifoFiles = VlmSession;

// One way of handing a path to the plugin: call runs in the child with the FIFO's path, and status
// is the code it must return.
struct FifoCase {
    const char* kind;
    int32_t status;
    std::function<int32_t(const char* fifo)> call;
};

// The LLM and VLM handles are loaded once, before the loop, from regular files. The cases that
// need an existing handle then do only the refused read in their child.
TEST_F(FifoFiles, EveryFileKindRefusesAFifoWithoutWaiting) {
    const std::string fifo = temp_path("pipe.gguf");
    ::unlink(fifo.c_str());
    // mkfifo fails when the path exists, hence the unlink before it. No writer is ever opened
    // here, so a plain blocking open would never return.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    kavio_LLM* llm = load("oracle.gguf", 64);
    kavio_VLM* vlm = load_vlm("mmproj_vision.gguf");
    ASSERT_NE(llm, nullptr);
    ASSERT_NE(vlm, nullptr);
    // Good files for the cases that need more than one path, so that the FIFO is the only bad
    // input in each.
    const std::string oracle = fixture("oracle.gguf");
    const std::string projector = fixture("mmproj_vision.gguf");

    const FifoCase cases[] = {
        {"LLM model", KAVIO_ERROR_MODEL_LOAD,
         [&](const char* path) {
             const kavio_LlmCreateInput input = create_input(path, 64);
             kavio_LLM* handle = nullptr;
             return kavio_llm_create(&input, &handle);
         }},
        {"LLM chat template", KAVIO_ERROR_FILE_NOT_FOUND,
         [&](const char* path) {
             kavio_LlmCreateInput input = create_input(oracle, 64);
             // The model path stays valid, so the expected code belongs to the template and not to
             // the model.
             input.chat_template_path = path;
             kavio_LLM* handle = nullptr;
             return kavio_llm_create(&input, &handle);
         }},
        {"grammar", KAVIO_ERROR_FILE_NOT_FOUND,
         [&](const char* path) {
             kavio_SamplerConfig sampler{};
             sampler.grammar_path = path;
             Request request;
             request.tokens = {1, 266};
             // The request holds only the address of sampler, which therefore has to live until
             // generate returns.
             request.sampler = &sampler;
             return generate(llm, request).status;
         }},
        {"KV-cache state", KAVIO_ERROR_INVALID_MODEL_FORMAT,
         [&](const char* path) {
             kavio_KvCacheLoadInput input{path};
             return kavio_llm_load_kv_cache(llm, &input, nullptr);
         }},
        {"embedding model", KAVIO_ERROR_MODEL_LOAD,
         [&](const char* path) {
             // Starts from a complete record for a real fixture and swaps just the path, leaving
             // device and pooling valid.
             kavio_EmbeddingCreateInput input = embedding_input("bert_mean.gguf");
             input.model_path = path;
             kavio_Embedding* handle = nullptr;
             return kavio_embedding_create(&input, &handle);
         }},
        {"VLM model", KAVIO_ERROR_FILE_NOT_FOUND,
         [&](const char* path) {
             // The expected code depends on the call: a FIFO as the VLM's model is reported as a
             // missing file, while the LLM and embedding cases expect a model load error.
             const kavio_VlmCreateInput input = vlm_input(path, projector);
             kavio_VLM* handle = nullptr;
             return kavio_vlm_create(&input, &handle);
         }},
        {"projector", KAVIO_ERROR_FILE_NOT_FOUND,
         [&](const char* path) {
             const kavio_VlmCreateInput input = vlm_input(oracle, path);
             kavio_VLM* handle = nullptr;
             return kavio_vlm_create(&input, &handle);
         }},
        {"VLM chat template", KAVIO_ERROR_FILE_NOT_FOUND,
         [&](const char* path) {
             kavio_VlmCreateInput input = vlm_input(oracle, projector);
             input.chat_template_path = path;
             kavio_VLM* handle = nullptr;
             return kavio_vlm_create(&input, &handle);
         }},
        {"image", KAVIO_ERROR_IMAGE_LOAD,
         [&](const char* path) {
             VlmRequest request;
             // One media marker for the one image in the request.
             request.prompt = "<__media__>Hello";
             request.images = {path};
             return vlm_generate(vlm, request).status;
         }},
    };
    for (const FifoCase& c : cases) {
        SCOPED_TRACE(c.kind);
        // The status is produced in the child, so it comes back through a report that the parent
        // reads afterwards.
        const ChildRun child = run_in_child([&] { return status_report(c.call(fifo.c_str())); }, {30});
        // Checked before the report is read, because a child that was stopped at its bound may
        // have left no status; ending says how it stopped.
        ASSERT_TRUE(child.finished) << child.ending;
        EXPECT_EQ(read_report(child).status, c.status);
    }
    ::unlink(fifo.c_str());
}

}  // namespace
}  // namespace llama_e2e
