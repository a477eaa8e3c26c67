// Memory a request would take, checked before it is taken: context sizes
// against free memory, media files against their limits. A request that
// could take a lot runs in a forked child whose peak resident memory is read
// and whose address space is bounded, so a regression fails here instead of
// filling the machine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "bounded_child.hpp"
#include "media_files.hpp"
#include "oracle_chain.hpp"
#include "vlm_session.hpp"

namespace llama_e2e {
namespace {

namespace fx = kavio::fixtures;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kRefusedPeak = 1024 * kMiB;    // resident memory a refused request may reach
constexpr uint64_t kAddressBudget = 6144 * kMiB;  // address space a child may add
constexpr ChildLimits kChildLimits{120, kAddressBudget};
// A sanitizer's shadow memory is resident beside the memory it watches
// (ThreadSanitizer's several bytes for each byte used, ASan's an eighth and
// its redzones); the resident-growth bounds grow with it.
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kResidentFactor = 4;
#elif defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kResidentFactor = 2;
#else
constexpr uint64_t kResidentFactor = 1;
#endif
// The oracle's cache: two layers, keys and values of 320 f16 values each.
constexpr uint64_t kOracleCacheBytesPerToken = 2 * 2 * 320 * 2;

// Creates a handle on the model (a VLM one with the vision projector), then
// destroys it; the create status.
int32_t create_and_destroy(const std::string& model, bool vlm, int32_t n_ctx) {
    if (vlm) {
        const kavio_VlmCreateInput input = vlm_input(model, fixture("mmproj_vision.gguf"), n_ctx);
        kavio_VLM* handle = nullptr;
        const int32_t status = kavio_vlm_create(&input, &handle);
        if (handle != nullptr) kavio_vlm_destroy(handle);
        return status;
    }
    const kavio_LlmCreateInput input = create_input(model, n_ctx);
    kavio_LLM* handle = nullptr;
    const int32_t status = kavio_llm_create(&input, &handle);
    if (handle != nullptr) kavio_llm_destroy(handle);
    return status;
}

const LogLine* line_starting(const std::vector<LogLine>& lines, const std::string& prefix) {
    for (const LogLine& line : lines) {
        if (line.message.compare(0, prefix.size(), prefix) == 0) return &line;
    }
    return nullptr;
}


using MemoryLimits = VlmSession;

TEST_F(MemoryLimits, ContextSizesAreCheckedBeforeMemoryIsTouched) {
    const struct {
        const char* name;
        bool vlm;
        int32_t n_ctx;
        int32_t status;
        std::string who;
    } cases[] = {
        {"two billion tokens", false, 2'000'000'000, KAVIO_ERROR_OUT_OF_MEMORY, "llama_cpp"},
        {"a hundred million tokens", false, 100'000'000, KAVIO_ERROR_OUT_OF_MEMORY, "llama_cpp"},
        {"two billion tokens for a VLM", true, 2'000'000'000, KAVIO_ERROR_OUT_OF_MEMORY, "llama_cpp VLM"},
        {"a size that fits", false, 4096, KAVIO_OK, "llama_cpp"},
    };
    const std::regex refusal(
        R"((.+): the model with a context of (\d+) tokens needs (\d+) bytes of host memory, but (\d+) bytes are free)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildRun run = run_in_child(
            [&] { return status_report(create_and_destroy(fixture("oracle.gguf"), c.vlm, c.n_ctx)); }, kChildLimits);
        ASSERT_TRUE(run.finished) << run.ending;
        const ChildReport report = read_report(run);
        EXPECT_EQ(report.status, c.status) << report.text();
        const LogLine* line = line_starting(report.lines, c.who + ": the model with a context of ");
        if (c.status == KAVIO_OK) {
            EXPECT_EQ(line, nullptr) << line->message;
            continue;
        }
        ASSERT_NE(line, nullptr) << report.text();
        EXPECT_EQ(line->level, KAVIO_LOG_ERROR);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line->message, m, refusal)) << line->message;
        EXPECT_EQ(m[1].str(), c.who);
        EXPECT_EQ(m[2].str(), std::to_string(c.n_ctx));
        const uint64_t needed = std::stoull(m[3].str());
        EXPECT_GE(needed, static_cast<uint64_t>(c.n_ctx) * kOracleCacheBytesPerToken);
        EXPECT_GT(needed, std::stoull(m[4].str()));
        EXPECT_LT(run.peak_rss, kRefusedPeak);
    }
}

TEST_F(MemoryLimits, TheModelsOwnContextIsFittedToFreeMemory) {
    // oracle_long.gguf is trained on ten million tokens, 25.6 GB of cache.
    const struct {
        const char* name;
        bool vlm;
        uint64_t free;
        int32_t status;
        std::string line;  // its start
    } cases[] = {
        {"text", false, 128 * kMiB, KAVIO_OK, "llama_cpp: context fitted to "},
        {"multimodal", true, 128 * kMiB, KAVIO_OK, "llama_cpp VLM: context fitted to "},
        {"not even 512 tokens fit", false, kMiB, KAVIO_ERROR_OUT_OF_MEMORY,
         "llama_cpp: the model with a context of 512 tokens needs "},
    };
    const std::regex fitted(
        R"(.+: context fitted to (\d+) tokens to fit free memory: the model's own 10000000 tokens need (\d+) bytes of host memory, (\d+) bytes are free)");
    const std::string model = fixture("oracle_long.gguf");
    // The kinds whose fitted context is then made in this process. After
    // every child has run: a fork of a process whose compute threads still
    // live makes ThreadSanitizer take a thread of the child for one of them.
    std::vector<std::pair<bool, uint64_t>> made_here;  // VLM or not, the free memory
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FreeMemory free(c.free);
        const ChildRun run = run_in_child([&] { return status_report(create_and_destroy(model, c.vlm, 0)); }, kChildLimits);
        ASSERT_TRUE(run.finished) << run.ending;
        const ChildReport report = read_report(run);
        EXPECT_EQ(report.status, c.status) << report.text();
        const LogLine* line = line_starting(report.lines, c.line);
        ASSERT_NE(line, nullptr) << report.text();
        if (c.status != KAVIO_OK) {
            EXPECT_EQ(line->level, KAVIO_LOG_ERROR);
            continue;
        }
        EXPECT_EQ(line->level, KAVIO_LOG_INFO);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line->message, m, fitted)) << line->message;
        const uint64_t tokens = std::stoull(m[1].str());
        EXPECT_EQ(tokens % 256, 0u);
        EXPECT_GE(tokens, 512u);
        EXPECT_LE(tokens * kOracleCacheBytesPerToken, c.free);
        EXPECT_GE(std::stoull(m[2].str()), 10'000'000 * kOracleCacheBytesPerToken);
        EXPECT_EQ(m[3].str(), std::to_string(c.free));
        EXPECT_LT(run.peak_rss - run.start_rss, c.free * kResidentFactor);
        made_here.emplace_back(c.vlm, c.free);
    }

    // The fitted context works (made in this process: the children only made it).
    for (const auto& [vlm, free_bytes] : made_here) {
        SCOPED_TRACE(vlm ? "multimodal" : "text");
        const FreeMemory free(free_bytes);
        if (vlm) {
            kavio_VLM* handle = nullptr;
            ASSERT_EQ(create_vlm(vlm_input(model, fixture("mmproj_vision.gguf")), &handle), KAVIO_OK);
            VlmRequest request;
            request.prompt = "Hello";
            EXPECT_EQ(vlm_generate(handle, request).text, fx::kContinuationAfterHello);
        } else {
            kavio_LLM* handle = load("oracle_long.gguf");
            ASSERT_NE(handle, nullptr);
            Request request;
            request.prompt = "Hello";
            EXPECT_EQ(generate(handle, request).text, fx::kContinuationAfterHello);
        }
    }
}

TEST_F(MemoryLimits, MediaOverTheirLimitsAreRefusedBeforeDecoding) {
    const std::string huge_image = media("huge.png");
    write_black_png(huge_image, 20000, 20000);  // 1.2 GB of RGB pixels
    const std::string slow_clip = media("one_hertz.wav");
    write_wav(slow_clip, 16000, 1);  // 4.4 hours at 1 Hz, 16000 hours at 16 kHz
    const std::string long_clip = media("long.wav");
    write_silent_wav(long_clip, 3660, 4000);
    const std::string huge_file = media("huge_file.png");
    write_black_png(huge_file, 16, 16);
    ASSERT_EQ(::truncate(huge_file.c_str(), off_t{3} << 30), 0);  // a hole of 3 GiB
    const struct {
        const char* name;
        const char* projector;
        std::vector<std::string> images;
        std::vector<std::string> audio;
        int32_t status;
        std::string line;
    } cases[] = {
        {"20000 x 20000 image", "mmproj_vision.gguf", {huge_image}, {}, KAVIO_ERROR_IMAGE_LOAD,
         "llama_cpp VLM: image " + huge_image + " has 20000 x 20000 pixels, more than the limit of 67108864 pixels"},
        {"clip at 1 Hz", "mmproj_audio.gguf", {}, {slow_clip}, KAVIO_ERROR_UNSUPPORTED_AUDIO_FORMAT,
         "llama_cpp VLM: audio " + slow_clip + " has a sample rate of 1 Hz, below the limit of 4000 Hz"},
        {"clip of an hour and a minute", "mmproj_audio.gguf", {}, {long_clip}, KAVIO_ERROR_AUDIO_LOAD,
         "llama_cpp VLM: audio " + long_clip + " lasts 3660 s, longer than the limit of 3600 s"},
        {"file of 3 GiB", "mmproj_vision.gguf", {huge_file}, {}, KAVIO_ERROR_IMAGE_LOAD,
         "llama_cpp VLM: image file " + huge_file + " has 3221225472 bytes, more than the limit of 2147483648 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kavio_VLM* handle = load_vlm(c.projector);
        ASSERT_NE(handle, nullptr);
        const ChildRun run = run_in_child(
            [&] {
                VlmRequest request;
                request.prompt = "Hello";
                request.images = c.images;
                request.audio = c.audio;
                return status_report(vlm_generate(handle, request).status);
            },
            kChildLimits);
        ASSERT_TRUE(run.finished) << run.ending;
        const ChildReport report = read_report(run);
        EXPECT_EQ(report.status, c.status) << report.text();
        const LogLine* line = line_starting(report.lines, c.line);
        ASSERT_NE(line, nullptr) << report.text();
        EXPECT_EQ(line->message, c.line);
        EXPECT_EQ(line->level, KAVIO_LOG_ERROR);
        EXPECT_LT(run.peak_rss, kRefusedPeak);
    }
}

TEST_F(MemoryLimits, MediaAreDecodedOneAtATime) {
    // Each image decodes to 48 MB of RGB pixels, which libmtmd copies once
    // more while it takes the image in; six images alive together take
    // 288 MB.
    const std::string image = media("big.png");
    write_black_png(image, 4000, 4000);
    kavio_VLM* handle = load_vlm("mmproj_vision.gguf");
    ASSERT_NE(handle, nullptr);
    VlmRequest request;
    request.prompt = "Hello";
    request.images.assign(6, image);
    request.max_tokens = 1;
    {
        std::ofstream reset("/proc/self/clear_refs");  // the peak starts again from here
        reset << "5";
    }
    const uint64_t start = status_bytes("VmRSS");
    const VlmGeneration run = vlm_generate(handle, request);
    ASSERT_EQ(run.status, KAVIO_OK) << captured_text();
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's quarantine keeps freed memory resident, so the peak
    // cannot show that each decoded image was freed before the next.
    GTEST_SKIP() << "peak resident memory is not meaningful under AddressSanitizer";
#endif
    EXPECT_LT(status_bytes("VmHWM") - start, 200 * kMiB);
}

}  // namespace
}  // namespace llama_e2e
