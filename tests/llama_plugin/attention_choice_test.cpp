// The attention path of LLM and VLM handles: KAVIO_FLASH_ATTENTION read when
// the plugin package opens, the measured CPU rule of "auto", the choice named
// in the create's log line and the runtime statistics line, and greedy text
// that does not depend on the path taken.
//
// Every case restarts the runtime (kavio_deinit, then kavio_init) with the
// variable set, so the package opens anew (at the first call that needs it)
// and reads it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "media_files.hpp"
#include "vlm_session.hpp"

namespace llama_e2e {
namespace {

constexpr const char* kVariable = "KAVIO_FLASH_ATTENTION";
// The CPU rule names the path it measured to be faster, and both times.
constexpr const char* kCpuRule = "(CPU, measured per layer and turn: plain ";
constexpr const char* kForcedOn = "flash_attn=on (KAVIO_FLASH_ATTENTION=on)";
constexpr const char* kForcedOff = "flash_attn=off (KAVIO_FLASH_ATTENTION=off)";

// Sets the variable to value (NULL: unset) and restarts the runtime, so the
// plugin package opens again and reads it.
void restart_runtime_with(const char* value) {
    ASSERT_EQ(kavio_deinit(), KAVIO_OK);
    if (value != nullptr) {
        ::setenv(kVariable, value, 1);
    } else {
        ::unsetenv(kVariable);
    }
    ASSERT_EQ(kavio_init(), KAVIO_OK) << kavio_last_error_message();
}

// A session that leaves the variable unset for the tests after it.
template <typename Session>
class WithAttentionVariable : public Session {
protected:
    void TearDown() override {
        ::unsetenv(kVariable);
        Session::TearDown();
    }
};

// The last line starting with prefix, "" when none.
std::string last_line(const char* prefix) {
    const std::vector<LogLine> lines = lines_starting_with(prefix);
    return lines.empty() ? std::string() : lines.back().message;
}

// The choice named in the create's line reached llama.cpp's context.
constexpr const char* kLlamaLine = "llama.cpp: llama_context: flash_attn";
std::string llama_choice(bool enabled) { return enabled ? "= enabled" : "= disabled"; }

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The choice at the end of a loaded or statistics line: the forced texts as
// they stand; the CPU rule's "flash_attn=on|off (CPU, measured ...: plain N
// us, flash M us)". Sets flash to the path the line names.
bool names_choice(const std::string& line, const char* choice, bool& flash) {
    if (choice != kCpuRule) {
        flash = std::strcmp(choice, kForcedOn) == 0;
        return ends_with(line, choice);
    }
    for (const bool on : {true, false}) {
        const std::string head = std::string(", flash_attn=") + (on ? "on " : "off ") + kCpuRule;
        const size_t at = line.find(head);
        if (at != std::string::npos && line.find(" us, flash ", at) != std::string::npos && ends_with(line, " us)")) {
            flash = on;
            return true;
        }
    }
    return false;
}

// True when the plugin lists no device but the CPU.
bool cpu_only_devices() {
    kavio_GetDeviceListInput in{kPluginId};
    kavio_GetDeviceListOutput out{};
    if (kavio_get_device_list(&in, &out) != KAVIO_OK) return false;
    bool only_cpu = true;
    for (int32_t i = 0; i < out.device_count; ++i) {
        only_cpu = only_cpu && std::strcmp(out.device_names[i], "CPU") == 0;
    }
    kavio_free(out.device_names);
    kavio_free(out.device_descriptions);
    return only_cpu;
}

using AttentionSetting = WithAttentionVariable<PluginSession>;

TEST_F(AttentionSetting, TheVariableAndTheCpuRuleChooseThePathNamedInTheLoadedLine) {
    const std::string long_value(100, 'x');
    struct Case {
        const char* name;
        const char* value;       // NULL: unset
        int32_t n_gpu_layers;
        const char* choice;      // the end of the loaded line
        std::string warning;     // "" = none
    };
    const Case cases[] = {
        {"unset", nullptr, 0, kCpuRule, ""},
        {"empty", "", 0, kCpuRule, ""},
        {"auto", "auto", 0, kCpuRule, ""},
        {"on in capitals", "ON", 0, kForcedOn, ""},
        {"off in mixed case", "Off", 0, kForcedOff, ""},
        {"on with all layers asked for", "on", -1, kForcedOn, ""},
        {"unknown word", "fast", 0, kCpuRule,
         "llama_cpp: KAVIO_FLASH_ATTENTION='fast' is not on, off or auto; using auto"},
        {"a word that starts like one", "onwards", 0, kCpuRule,
         "llama_cpp: KAVIO_FLASH_ATTENTION='onwards' is not on, off or auto; using auto"},
        {"long value, cut in the warning", long_value.c_str(), 0, kCpuRule,
         "llama_cpp: KAVIO_FLASH_ATTENTION='" + long_value.substr(0, 64) +
             "...' is not on, off or auto; using auto"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        restart_runtime_with(c.value);
        kavio_LlmCreateInput input = create_input(fixture("oracle.gguf"));
        input.n_gpu_layers = c.n_gpu_layers;
        kavio_LLM* handle = nullptr;
        ASSERT_EQ(kavio_llm_create(&input, &handle), KAVIO_OK) << captured_text();
        bool flash = false;
        EXPECT_TRUE(names_choice(last_line("llama_cpp: loaded "), c.choice, flash)) << captured_text();
        EXPECT_TRUE(ends_with(last_line(kLlamaLine), llama_choice(flash)));
        // The statistics line names the same path.
        const std::string loaded = last_line("llama_cpp: loaded ");
        kavio_LlmRuntimeStats stats{};
        ASSERT_EQ(kavio_llm_get_runtime_stats(handle, &stats), KAVIO_OK);
        const std::string stats_line = last_line("llama_cpp: runtime stats: ");
        EXPECT_TRUE(ends_with(stats_line, loaded.substr(loaded.find(", flash_attn=")))) << stats_line;
        if (c.warning.empty()) {
            EXPECT_TRUE(lines_starting_with("llama_cpp: KAVIO_FLASH_ATTENTION").empty()) << captured_text();
        } else {
            EXPECT_TRUE(has_message(KAVIO_LOG_WARN, c.warning)) << captured_text();
        }
        EXPECT_EQ(kavio_llm_destroy(handle), KAVIO_OK);
    }

    // Read once, when the package opens: a later change waits for the next init.
    restart_runtime_with("on");
    for (const char* later : {"on", "off"}) {
        ::setenv(kVariable, later, 1);
        kavio_LlmCreateInput input = create_input(fixture("oracle.gguf"));
        kavio_LLM* handle = nullptr;
        ASSERT_EQ(kavio_llm_create(&input, &handle), KAVIO_OK) << captured_text();
        EXPECT_TRUE(ends_with(last_line("llama_cpp: loaded "), kForcedOn)) << later;
        EXPECT_EQ(kavio_llm_destroy(handle), KAVIO_OK);
    }
}

// "auto" with layers to offload still means the CPU when no GPU exists: the
// placement, not the layer count alone, decides.
TEST_F(AttentionSetting, AutoWithLayersToOffloadKeepsTheCpuRuleWithoutAGpu) {
    if (!cpu_only_devices()) GTEST_SKIP() << "a GPU is present";
    restart_runtime_with("auto");
    kavio_LlmCreateInput input = create_input(fixture("oracle.gguf"));
    input.n_gpu_layers = -1;
    kavio_LLM* handle = nullptr;
    ASSERT_EQ(kavio_llm_create(&input, &handle), KAVIO_OK) << captured_text();
    bool flash = false;
    EXPECT_TRUE(names_choice(last_line("llama_cpp: loaded "), kCpuRule, flash)) << captured_text();
    EXPECT_TRUE(ends_with(last_line(kLlamaLine), llama_choice(flash)));
    EXPECT_EQ(kavio_llm_destroy(handle), KAVIO_OK);
}

// Greedy text with flash attention forced on and off. The recurrent fixture
// has no attention and is left out. oracle_quantized is a quantized model
// whose greedy choices lead by real margins, as a trained model's confident
// tokens do: its text must not depend on the path. The quantized fixture's
// text is not compared: its random weights leave near-ties among the logits,
// and the two paths' rounding (the flash kernel's FP16 accumulation, grown by
// the Q8_0 quantization of every matmul's input) flips one of them after a
// few tokens; it only has to run on both paths. attention_paths_test
// (tests/llama_build) shows with raw libllama that the paths agree up to
// rounding on all of them, and part only at such a tie.
TEST_F(AttentionSetting, GreedyTextIsTheSameOnBothPaths) {
    struct Case {
        const char* fixture;
        bool long_output;  // the text runs to max_tokens
        bool same_text;
    };
    const Case cases[] = {
        {"oracle.gguf", false, true},
        {"random.gguf", true, true},
        {"quantized.gguf", false, false},
        {"oracle_quantized.gguf", false, true},
    };
    constexpr int32_t kTokens = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        std::string texts[2];
        const char* settings[2] = {"on", "off"};
        for (int i = 0; i < 2; ++i) {
            clear_log();
            restart_runtime_with(settings[i]);
            kavio_LlmCreateInput input = create_input(fixture(c.fixture));
            kavio_LLM* handle = nullptr;
            ASSERT_EQ(kavio_llm_create(&input, &handle), KAVIO_OK) << captured_text();
            EXPECT_TRUE(ends_with(last_line("llama_cpp: loaded "), i == 0 ? kForcedOn : kForcedOff));
            EXPECT_TRUE(ends_with(last_line(kLlamaLine), llama_choice(i == 0)));
            Request request;
            request.prompt = "Hello world, the cafe is open and the";
            request.max_tokens = kTokens;
            const Generation run = generate(handle, request);
            EXPECT_EQ(run.status, KAVIO_OK) << captured_text();
            if (c.long_output) {
                EXPECT_EQ(run.output.generated_tokens, kTokens);
            }
            texts[i] = run.text;
            EXPECT_EQ(kavio_llm_destroy(handle), KAVIO_OK);
        }
        EXPECT_FALSE(texts[0].empty());
        EXPECT_FALSE(texts[1].empty());
        if (c.same_text) {
            EXPECT_EQ(texts[0], texts[1]);
        }
    }
}

using VlmAttentionSetting = WithAttentionVariable<VlmSession>;

TEST_F(VlmAttentionSetting, GreedyTextAfterAnImageIsTheSameOnBothPathsAndTheLineNamesThem) {
    const std::string image = media("image.png");
    write_png(image, 33, 17);
    std::string texts[2];
    const char* settings[2] = {"on", "off"};
    for (int i = 0; i < 2; ++i) {
        clear_log();
        restart_runtime_with(settings[i]);
        const kavio_VlmCreateInput input = vlm_input(fixture("oracle.gguf"), fixture("mmproj_vision.gguf"));
        kavio_VLM* handle = nullptr;
        ASSERT_EQ(kavio_vlm_create(&input, &handle), KAVIO_OK) << captured_text();
        EXPECT_TRUE(ends_with(last_line("llama_cpp VLM: loaded "), i == 0 ? kForcedOn : kForcedOff))
            << captured_text();
        EXPECT_TRUE(ends_with(last_line(kLlamaLine), llama_choice(i == 0)));
        VlmRequest request;
        request.prompt = "<__media__> Describe it. Hello";
        request.images = {image};
        request.max_tokens = 40;
        const VlmGeneration run = vlm_generate(handle, request);
        EXPECT_EQ(run.status, KAVIO_OK) << captured_text();
        texts[i] = run.text;
        EXPECT_EQ(kavio_vlm_destroy(handle), KAVIO_OK);
    }
    EXPECT_FALSE(texts[0].empty());
    EXPECT_EQ(texts[0], texts[1]);
}

TEST_F(VlmAttentionSetting, AutoOnTheCpuTakesTheMeasuredPath) {
    restart_runtime_with(nullptr);
    const kavio_VlmCreateInput input = vlm_input(fixture("oracle.gguf"), fixture("mmproj_vision.gguf"));
    kavio_VLM* handle = nullptr;
    ASSERT_EQ(kavio_vlm_create(&input, &handle), KAVIO_OK) << captured_text();
    bool flash = false;
    EXPECT_TRUE(names_choice(last_line("llama_cpp VLM: loaded "), kCpuRule, flash)) << captured_text();
    EXPECT_TRUE(ends_with(last_line(kLlamaLine), llama_choice(flash)));
    EXPECT_EQ(kavio_vlm_destroy(handle), KAVIO_OK);
}

}  // namespace
}  // namespace llama_e2e
