// Chat messages with images on a server started with a projector: data URLs
// (decoded into temporary files that are removed again) and local files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "media_files.hpp"
#include "oracle_chain.hpp"
#include "serve_session.hpp"
#include "vlm_fixtures.hpp"
#include "image_files.hpp"

namespace serve_test {
namespace {

namespace fx = kavio::fixtures;

using ServeImages = ServeSession;

json image_chat(const std::string& url) {
    return {{"messages",
             {{{"role", "user"},
               {"content", {{{"type", "text"}, {"text", "What is it?"}}, {{"type", "image_url"}, {"image_url", {{"url", url}}}}}}}}},
            {"temperature", 0}};
}

TEST_F(ServeImages, ImagesAsDataUrlOrFileReachTheProjector) {
    kavio_serve::ServerOptions options = fixture_options();
    options.mmproj = fixture(fx::vlm::kVisionFile);
    options.media_dir = ::testing::TempDir(); // where the test writes its image
    start(options);
    const std::string path = ::testing::TempDir() + "serve_image_" + std::to_string(::getpid()) + ".png";
    llama_e2e::write_png(path, 32, 32);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string data = bytes.str();
    const std::string data_url =
        "data:image/png;base64," + kavio_serve::encode_base64(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    int64_t prompt_tokens[2] = {0, 0};
    const std::string urls[] = {data_url, "file://" + path};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "data URL" : "file URL");
        const Reply reply = post("/v1/chat/completions", image_chat(urls[i]));
        ASSERT_EQ(reply.status, 200) << reply.body;
        const json body = reply.parsed();
        EXPECT_EQ(body["choices"][0]["message"]["content"], std::string(" ") + fx::kChainText);
        prompt_tokens[i] = body["usage"]["prompt_tokens"];
    }
    // The same image either way; its tokens are part of the prompt.
    EXPECT_EQ(prompt_tokens[0], prompt_tokens[1]);
    const Reply text_only = post("/v1/chat/completions",
                                 json{{"messages", {{{"role", "user"}, {"content", "What is it?"}}}}, {"temperature", 0}});
    ASSERT_EQ(text_only.status, 200) << text_only.body;
    EXPECT_GE(prompt_tokens[0], text_only.parsed()["usage"]["prompt_tokens"].get<int64_t>() + fx::vlm::kImageTokens);
    // A broken image is the client's mistake.
    const Reply broken = post("/v1/chat/completions", image_chat("data:image/png;base64,AAAA"));
    EXPECT_EQ(broken.status, 400) << broken.body;
    ::unlink(path.c_str());
}

} // namespace
} // namespace serve_test
