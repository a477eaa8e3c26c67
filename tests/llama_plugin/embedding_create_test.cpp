// Opening embedding models: the pooling a handle asks for, devices and their
// labels, refusals, and the handle's memory figures.
#include <gtest/gtest.h>

#include <cstring>

#include "embedding_session.hpp"

namespace llama_e2e {
namespace {

using EmbeddingCreate = EmbeddingSession;

// The two rows differ in length, 8 and 4 tokens, but begin and end with the same ids. Vectors
// taken from the first or last token therefore differ between the rows only through the context
// the encoder mixes in.
const Row kCatRow = {fx::kWpClsId, fx::kWpThe, fx::kWpCat, fx::kWpSat, fx::kWpOn, fx::kWpThe, fx::kWpMat, fx::kWpSepId};
const Row kHelloRow = {fx::kWpClsId, fx::kWpHello, fx::kWpWorld, fx::kWpSepId};

TEST_F(EmbeddingCreate, EachPoolingGivesItsOwnVectorAndDefaultIsTheModels) {
    const std::vector<Row> rows = {kCatRow, kHelloRow};
    std::vector<std::vector<Vector>> pooled;
    // The order of this list is also the order of the names bound to pooled[0] to pooled[3] below;
    // change both together.
    for (uint32_t pooling : {KAVIO_EMBEDDING_POOLING_DEFAULT, KAVIO_EMBEDDING_POOLING_CLS,
                             KAVIO_EMBEDDING_POOLING_MEAN, KAVIO_EMBEDDING_POOLING_LAST}) {
        kavio_Embedding* handle = open("bert_mean.gguf", pooling);
        ASSERT_NE(handle, nullptr);
        pooled.push_back(vectors_of(handle, rows));
        ASSERT_EQ(pooled.back().size(), rows.size());
        // The width must be the same for each pooling, since pooling merges tokens and leaves the
        // vector's dimensions alone.
        for (const Vector& v : pooled.back()) ASSERT_EQ(v.size(), static_cast<size_t>(fx::kBertWidth));
    }
    // The tie holds references into pooled, so the four names are views and not copies. They stay
    // valid because nothing is added to pooled after this point.
    const auto& [model_default, cls, mean, last] =
        std::tie(pooled[0], pooled[1], pooled[2], pooled[3]);
    for (size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE(r);
        // bert_mean prescribes mean pooling.
        EXPECT_TRUE(same_vector(mean[r], model_default[r]));
        // The public numbering is not llama.cpp's: a mix-up shows as equal vectors.
        EXPECT_FALSE(same_vector(cls[r], mean[r], 1e-3f));
        EXPECT_FALSE(same_vector(cls[r], last[r], 1e-3f));
        EXPECT_FALSE(same_vector(mean[r], last[r], 1e-3f));
    }
}

// The row is one bare word without [CLS] or [SEP], so the three poolings have just one token
// vector to work on.
TEST_F(EmbeddingCreate, EveryPoolingAgreesOnARowOfOneToken) {
    // One token is its own first, last and mean vector.
    Vector first;
    for (uint32_t pooling : {KAVIO_EMBEDDING_POOLING_CLS, KAVIO_EMBEDDING_POOLING_MEAN, KAVIO_EMBEDDING_POOLING_LAST}) {
        SCOPED_TRACE(pooling);
        kavio_Embedding* handle = open("bert_mean.gguf", pooling);
        ASSERT_NE(handle, nullptr);
        const std::vector<Vector> vectors = vectors_of(handle, {{fx::kWpHello}});
        ASSERT_EQ(vectors.size(), 1u);
        // Only the first pass finds it empty. That pass compares the CLS vector with itself, and
        // the mean and last passes are then measured against it.
        if (first.empty()) first = vectors[0];
        EXPECT_TRUE(same_vector(first, vectors[0]));
    }
}

// The same input struct serves both calls and only output_name changes between them, so the
// different outcomes come from that field alone.
TEST_F(EmbeddingCreate, NamedOutputIsRefusedAndEmptyNameIsTheUsualOutput) {
    kavio_EmbeddingCreateInput input = embedding_input("bert_mean.gguf");
    input.output_name = "last_hidden_state";
    kavio_Embedding* handle = nullptr;
    EXPECT_EQ(create_embedding(input, &handle), KAVIO_ERROR_PARAMETER_NOT_SUPPORTED);
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(has_message(KAVIO_LOG_ERROR,
                            "llama_cpp embedding: output_name selects an ONNX graph output; GGUF has none"))
        << captured_text();

    input.output_name = "";
    EXPECT_EQ(create_embedding(input, &handle), KAVIO_OK) << captured_text();
    EXPECT_NE(handle, nullptr);
}

// The device label a handle reports, from its runtime statistics.
std::string device_label(kavio_Embedding* handle) {
    kavio_EmbeddingRuntimeStats stats{};
    EXPECT_EQ(kavio_embedding_get_runtime_stats(handle, &stats), KAVIO_OK);
    // The null check matters because building a std::string from a null pointer is undefined
    // behaviour. A handle without a label gives "(null)", which then fails the caller's comparison
    // with a readable value.
    return stats.device != nullptr ? stats.device : "(null)";
}

// Name and description of the CPU device, as the plugin lists it.
std::pair<std::string, std::string> listed_cpu_device() {
    kavio_GetDeviceListInput in{kPluginId};
    kavio_GetDeviceListOutput out{};
    // EXPECT is used because ASSERT needs a function that returns void. If the call fails and
    // leaves the zeroed output alone, the loop runs no times and the pair stays empty.
    EXPECT_EQ(kavio_get_device_list(&in, &out), KAVIO_OK);
    std::pair<std::string, std::string> found;
    for (int32_t i = 0; i < out.device_count; ++i) {
        // The assignment copies both texts into the pair, so the result does not depend on the
        // plugin's memory.
        if (std::strcmp(out.device_names[i], "CPU") == 0) found = {out.device_names[i], out.device_descriptions[i]};
    }
    kavio_free(out.device_names);
    kavio_free(out.device_descriptions);
    return found;
}

// The table holds a raw pointer into cpu_name, so that string has to live as long as the cases do.
// The assertion on it also keeps the last case from turning into a second empty-name case.
TEST_F(EmbeddingCreate, DeviceChoiceSetsTheLabel) {
    const auto [cpu_name, cpu_description] = listed_cpu_device();
    ASSERT_FALSE(cpu_name.empty());
    struct Case {
        const char* device;
        std::string label;
    };
    const Case cases[] = {
        {"cpu", "cpu"},
        {"", "default"},
        {nullptr, "default"},
        // A listed device by its name; upper-case "CPU" is such a name, not
        // the lower-case shortcut.
        {cpu_name.c_str(), cpu_description},
    };
    const Row row = kHelloRow;
    std::vector<Vector> vectors;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device == nullptr ? "(null)" : c.device);
        kavio_EmbeddingCreateInput input = embedding_input("bert_mean.gguf");
        input.device = c.device;
        kavio_Embedding* handle = nullptr;
        ASSERT_EQ(create_embedding(input, &handle), KAVIO_OK) << captured_text();
        EXPECT_EQ(device_label(handle), c.label);
        // Every placement computes the same vector on this CPU-only machine.
        vectors.push_back(vectors_of(handle, {row}).at(0));
        // The first pass compares the "cpu" vector with itself; each later pass compares its own
        // vector with that one.
        EXPECT_TRUE(same_vector(vectors.front(), vectors.back()));
    }
    // If the description were "cpu" too, the first and last cases would expect the same label, and
    // the test could not tell the shortcut from the listed device.
    EXPECT_NE(cpu_description, "cpu");
}

TEST_F(EmbeddingCreate, UnknownDeviceAndMissingFileAreRefusedWithTheirLines) {
    struct Case {
        const char* device;
        std::string model;
        int32_t status;
        std::string line;
    };
    // The path is needed twice, as the model to open and as part of the expected log line.
    const std::string missing = fixture("no_such_model.gguf");
    const Case cases[] = {
        {"no-such-device", fixture("bert_mean.gguf"), KAVIO_ERROR_UNKNOWN_DEVICE,
         "llama_cpp embedding: device 'no-such-device' does not exist"},
        {"cpu", missing, KAVIO_ERROR_MODEL_LOAD, "llama_cpp embedding: cannot load " + missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Without this, a line logged by the previous case could satisfy the check below.
        clear_log();
        kavio_EmbeddingCreateInput input{};
        // The pointer refers to the string held in the cases array, which outlives the call.
        input.model_path = c.model.c_str();
        input.plugin_id = kPluginId;
        input.device = c.device;
        // The address of input is just a handy value that is not null, and it is never
        // dereferenced. Starting from null would not show whether the failing call wrote to the
        // handle.
        kavio_Embedding* handle = reinterpret_cast<kavio_Embedding*>(&input);  // must be reset to null
        EXPECT_EQ(create_embedding(input, &handle), c.status);
        EXPECT_EQ(handle, nullptr);
        EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, c.line)) << captured_text();
    }
}

TEST_F(EmbeddingCreate, RuntimeStatsReportModelAndProcessMemory) {
    for (const char* model : {"bert_mean.gguf", "reranker.gguf", "llama_embed.gguf"}) {
        SCOPED_TRACE(model);
        kavio_Embedding* handle = open(model);
        ASSERT_NE(handle, nullptr);
        kavio_EmbeddingRuntimeStats stats{};
        ASSERT_EQ(kavio_embedding_get_runtime_stats(handle, &stats), KAVIO_OK);
        EXPECT_GT(stats.model_bytes, 0);
        // The figures are read straight after opening, with no encode run on the handle. At that
        // point the context figure is expected to be exactly -1, while the model and process
        // figures must be positive.
        EXPECT_EQ(stats.context_bytes, -1);
        EXPECT_GT(stats.resident_bytes, 0);
        ASSERT_NE(stats.device, nullptr);
        // This is the label that DeviceChoiceSetsTheLabel expects for the device "cpu", not the
        // "default" it expects for an empty or null device.
        EXPECT_STREQ(stats.device, "cpu");
    }
}

}  // namespace
}  // namespace llama_e2e
