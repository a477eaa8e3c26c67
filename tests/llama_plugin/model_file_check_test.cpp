// Model files whose metadata makes llama.cpp abort the process (in the load,
// in the context or in the first decode or encode) instead of returning an
// error. Each is a fixture with one value edited; every kind of create it
// applies to refuses it with KAVIO_ERROR_INVALID_MODEL_FORMAT and says why.
// Should a create accept one, the test uses the handle as a caller would, so
// that a missing refusal shows as the abort it lets through.
#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>

#include "support/gguf_edit.hpp"
#include "vlm_session.hpp"

namespace llama_e2e {
namespace {

enum Kind : unsigned { kLlm = 1, kEmbedding = 2, kVlm = 4 };

struct BadModel {
    const char* name;
    const char* fixture;
    GgufEdit edit;
    std::string reason;  // after "<path>: " in the refusal line
    unsigned kinds;      // the creates that must refuse it
};

void PrintTo(const BadModel& model, std::ostream* out) { *out << model.name; }

GgufEdit set_u32(const char* key, uint32_t value) {
    return [=](gguf_context* gguf) { gguf_set_val_u32(gguf, key, value); };
}
GgufEdit set_f32(const char* key, float value) {
    return [=](gguf_context* gguf) { gguf_set_val_f32(gguf, key, value); };
}
GgufEdit set_str(const char* key, const char* value) {
    return [=](gguf_context* gguf) { gguf_set_val_str(gguf, key, value); };
}

GgufEdit both(GgufEdit first, GgufEdit second) {
    return [=](gguf_context* gguf) {
        first(gguf);
        second(gguf);
    };
}

using ModelFileCheck = VlmSession;

// Creates a handle of the given kind on a file and checks the refusal; an
// accepted handle is used once and destroyed.
class RefusalChecker {
public:
    void llm(const std::string& path, const std::string& reason) {
        clear_log();
        const kavio_LlmCreateInput input = create_input(path, 64);
        kavio_LLM* handle = nullptr;
        EXPECT_EQ(kavio_llm_create(&input, &handle), KAVIO_ERROR_INVALID_MODEL_FORMAT);
        EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, "llama_cpp: refusing GGUF model " + path + ": " + reason))
            << captured_text();
        if (handle == nullptr) return;
        Request request;
        request.prompt = "Hello";
        request.max_tokens = 2;
        generate(handle, request);
        kavio_llm_destroy(handle);
    }

    void embedding(const std::string& path, const std::string& reason) {
        clear_log();
        kavio_EmbeddingCreateInput input{};
        input.model_path = path.c_str();
        input.plugin_id = kPluginId;
        input.device = "cpu";
        kavio_Embedding* handle = nullptr;
        EXPECT_EQ(kavio_embedding_create(&input, &handle), KAVIO_ERROR_INVALID_MODEL_FORMAT);
        EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, "llama_cpp embedding: refusing " + path + ": " + reason))
            << captured_text();
        if (handle == nullptr) return;
        const int64_t ids[] = {1, 2, 3};
        kavio_EmbeddingEncodeInput encode{};
        encode.input_ids = ids;
        encode.batch_size = 1;
        encode.seq_len = 3;
        kavio_EmbeddingEncodeOutput output{};
        if (kavio_embedding_encode(handle, &encode, &output) == KAVIO_OK) kavio_free(output.embeddings);
        kavio_embedding_destroy(handle);
    }

    void vlm(const std::string& path, const std::string& reason) {
        clear_log();
        const kavio_VlmCreateInput input = vlm_input(path, fixture("mmproj_vision.gguf"), 64);
        kavio_VLM* handle = nullptr;
        EXPECT_EQ(kavio_vlm_create(&input, &handle), KAVIO_ERROR_INVALID_MODEL_FORMAT);
        EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, "llama_cpp VLM: refusing " + path + ": " + reason))
            << captured_text();
        if (handle != nullptr) kavio_vlm_destroy(handle);
    }

};

const float kNan = std::numeric_limits<float>::quiet_NaN();

const BadModel kBadModels[] = {
    // llama.cpp asserts on the layer count while loading.
    {"NoLayers", "oracle.gguf", set_u32("llama.block_count", 0),
     "llama.block_count is 0; llama.cpp asserts on a layer count outside 1..512", kLlm | kVlm},
    {"MoreLayersThanLlamaCppSupports", "llama_embed.gguf", set_u32("llama.block_count", 513),
     "llama.block_count is 513; llama.cpp asserts on a layer count outside 1..512", kLlm | kEmbedding},
    {"MorePredictionLayersThanLayers", "oracle.gguf", set_u32("llama.nextn_predict_layers", 3),
     "llama.nextn_predict_layers is 3, more than the 2 layers; llama.cpp asserts on it", kLlm},
    // ... and on the expert counts.
    {"ExpertsUsedWithoutExperts", "oracle.gguf", set_u32("llama.expert_used_count", 2),
     "llama.expert_used_count reaches 2, more than the 0 experts; llama.cpp asserts on it", kLlm},
    {"MoreExpertsThanLlamaCppSupports", "oracle.gguf", set_u32("llama.expert_count", 1025),
     "llama.expert_count is 1025, more than the 1024 llama.cpp supports; llama.cpp asserts on it", kLlm},
    // ... and on a rope scaling type it does not know.
    {"UnknownRopeScaling", "oracle.gguf", set_str("llama.rope.scaling.type", "cubic"),
     "llama.rope.scaling.type is \"cubic\", not none, linear, yarn or longrope; llama.cpp asserts on it",
     kLlm | kVlm},
    // The normalisation asserts epsilon >= 0 in the first decode.
    {"NanEpsilon", "oracle.gguf", set_f32("llama.attention.layer_norm_rms_epsilon", kNan),
     "llama.attention.layer_norm_rms_epsilon is nan; ggml asserts on a negative or NaN epsilon in the first decode",
     kLlm},
    {"NegativeEpsilon", "llama_embed.gguf", set_f32("llama.attention.layer_norm_rms_epsilon", -1e-5f),
     "llama.attention.layer_norm_rms_epsilon is -1e-05; ggml asserts on a negative or NaN epsilon in the first "
     "decode",
     kEmbedding},
    {"NegativeLayerNormEpsilon", "bert_mean.gguf", set_f32("bert.attention.layer_norm_epsilon", -1.0f),
     "bert.attention.layer_norm_epsilon is -1; ggml asserts on a negative or NaN epsilon in the first decode",
     kEmbedding},
    // The bert graph asserts that a head's key and value widths agree; the
    // epsilon key bert does not read may have any type.
    {"KeyWidthApartFromValueWidth", "bert_mean.gguf",
     both(set_u32("bert.attention.key_length", 7),
          [](gguf_context* gguf) { gguf_set_val_u64(gguf, "bert.attention.layer_norm_rms_epsilon", 1); }),
     "a head's value width 8 differs from its key width 7; the bert graph asserts they are equal", kEmbedding},
    // Every use of a missing vocabulary asserts.
    {"NoVocabulary", "oracle.gguf", set_str("tokenizer.ggml.model", "no_vocab"),
     "tokenizer.ggml.model is \"no_vocab\"; llama.cpp asserts on a vocabulary in the first tokenize", kLlm},
    // An embedding context pools with the file's type, which must be one llama.cpp knows.
    {"UnknownPoolingType", "llama_embed.gguf", set_u32("llama.pooling_type", 9),
     "llama.pooling_type is 9, not a pooling type llama.cpp knows (0 to 4); it aborts on it in the first encode",
     kEmbedding},
};

// One case per row, each in a process of its own under CTest.
class BadMetadata : public ModelFileCheck, public ::testing::WithParamInterface<BadModel> {};

TEST_P(BadMetadata, IsRefusedByEveryCreateItReaches) {
    const BadModel& c = GetParam();
    const std::string path = temp_path(std::string("bad_") + c.fixture);
    ASSERT_TRUE(write_edited_gguf(fixture(c.fixture), path, c.edit));
    RefusalChecker check;
    if (c.kinds & kLlm) check.llm(path, c.reason);
    if (c.kinds & kEmbedding) check.embedding(path, c.reason);
    if (c.kinds & kVlm) check.vlm(path, c.reason);
}

INSTANTIATE_TEST_SUITE_P(LlamaCppAbortsOn, BadMetadata, ::testing::ValuesIn(kBadModels),
                         [](const ::testing::TestParamInfo<BadModel>& info) { return std::string(info.param.name); });

// The decoder of an encoder-decoder model aborts when asked for embeddings
// without the encoder having run ("llama_encode must be called first").
TEST_F(ModelFileCheck, EncoderDecoderModelMakesNoEmbeddings) {
    RefusalChecker check;
    const std::string path = fixture("encdec.gguf");
    check.embedding(path, "an encoder-decoder model makes no embeddings; use its encoder alone");
}

// A file listing 50,000 tensors: gguf's parser compares every name with every
// earlier one (half a minute here), so the count is refused from the header
// bytes before the file is parsed.
TEST_F(ModelFileCheck, TensorCountIsRefusedFromTheHeader) {
    constexpr uint64_t kTensors = 50000;
    std::string bytes = "GGUF";
    auto put = [&bytes](const auto& value) { bytes.append(reinterpret_cast<const char*>(&value), sizeof(value)); };
    auto put_string = [&](const std::string& text) {
        put(static_cast<uint64_t>(text.size()));
        bytes += text;
    };
    put(uint32_t{3});
    put(kTensors);
    put(uint64_t{1});
    put_string("general.architecture");
    put(static_cast<uint32_t>(GGUF_TYPE_STRING));
    put_string("llama");
    for (uint64_t i = 0; i < kTensors; ++i) {  // one f32 each, 32 bytes apart
        put_string("t" + std::to_string(i));
        put(uint32_t{1});
        put(int64_t{1});
        put(uint32_t{0});
        put(uint64_t{32 * i});
    }
    bytes.resize((bytes.size() + 31) / 32 * 32, '\0');
    bytes.resize(bytes.size() + 32 * kTensors, '\0');
    const std::string path = temp_path("many_tensors.gguf");
    write_file(path, bytes);

    RefusalChecker check;
    const std::string reason = "the header lists 50000 tensors, more than the 8192 a model may have";
    check.llm(path, reason);
    check.embedding(path, reason);
    check.vlm(path, reason);
}

}  // namespace
}  // namespace llama_e2e
