// The kavio command run as a user runs it, on the fixture models: what goes
// to stdout and stderr, exit codes, and the interactive chat over a pipe.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <fstream>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "embedding_vocab.hpp"
#include "media_files.hpp"
#include "oracle_chain.hpp"
#include "vlm_fixtures.hpp"

namespace {

using cli_test::ChildProcess;
using cli_test::Outcome;
using std::chrono::seconds;

// The KAVIO_ macros must expand to string literals. execv does not search PATH, so kCli has to be
// a path to the binary. These constants are initialised in the order written, so kFixtures must
// stay above the paths built from it.
const std::string kCli = KAVIO_CLI;
const std::string kFixtures = KAVIO_FIXTURE_DIR;
const std::string kOracle = kFixtures + "/oracle.gguf";
// What the oracle adds after the prompt "Hello", without the newline that the command prints at
// the end; the expectations append that newline themselves.
const std::string kContinuation = kavio::fixtures::kContinuationAfterHello;
// A chat reply: the rendered prompt ends in a newline, which the oracle
// follows with the whole chain.
const std::string kChatReply = std::string(" ") + kavio::fixtures::kChainText;

// Runs the command to its end under run()'s default limit of 60 seconds. With no input, stdin is
// closed at once, so a command that reads it sees end of input instead of hanging. An exit_code of
// -1 means a signal or the timeout ended it, which no expectation here accepts.
Outcome kavio(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), kCli);
    return cli_test::run(args, input);
}

// Binary mode keeps "\r\n" as written. The unnamed stream is destroyed at the end of its
// statement, so the text is flushed and the file closed before a child opens it. A second call
// with the same name overwrites the file, so tests that share a name must write the same text.
std::string write_temp(const std::string& name, const std::string& text) {
    const std::string path = std::string(KAVIO_TEST_TMP_DIR) + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// A grammar the output can never complete, so only -n or Ctrl-C ends it.
std::string endless_grammar() { return write_temp("endless.gbnf", "root ::= \"a\" root\n"); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string repeated(const std::string& part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
}

// ---------------------------------------------------------------------------
// generate

TEST(CliGenerate, StreamsTheContinuationToStdoutAndTimingsToStderr) {
    // Comparing the whole of stdout proves that neither the prompt nor the timings leak into it;
    // the timings are looked for in stderr alone.
    const Outcome r = kavio({"generate", "-m", kOracle, "-p", "Hello"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kContinuation + "\n");
    EXPECT_TRUE(contains(r.err, "first token after")) << r.err;
    // The count belongs to the fixture's fixed answer to "Hello", so it changes if that chain
    // changes.
    EXPECT_TRUE(contains(r.err, "generated: 14 tokens")) << r.err;
    EXPECT_TRUE(contains(r.err, "finish: eos")) << r.err;
}

// One command line and the result it must give. out is compared with the whole of stdout,
// including the final newline, while finish is searched for in stderr after "finish: ".
struct GenerateCase {
    const char* name;
    std::vector<std::string> args; // after -m ORACLE
    std::string input;             // stdin
    std::string out;
    std::string finish;
};

// Test names show the case name instead of the parameter's bytes.
void PrintTo(const GenerateCase& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own; it exists to hand one GenerateCase to each run of the test body.
class CliGenerateOptions : public testing::TestWithParam<GenerateCase> {};

TEST_P(CliGenerateOptions, ShapeTheOutput) {
    const GenerateCase& c = GetParam();
    std::vector<std::string> args = {"generate", "-m", kOracle};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = kavio(args, c.input);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(contains(r.err, "finish: " + c.finish)) << r.err;
}

// Stop strings are cut from the output but the text before them stays: "caf" leaves " world, the "
// with its trailing space. With the stops "open" and "the", the cut falls at "the", although it is
// given second. "-n 3" leaves " world, the" and finishes with "length". A top-k of 1 leaves a
// single candidate, so temperature 1.5 and seed 7 cannot change the greedy text. The lambda turns
// the case names into test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cli, CliGenerateOptions,
    testing::Values(
        GenerateCase{"Chat", {"-p", "Hello", "--chat"}, "", kChatReply + "\n", "eos"},
        GenerateCase{"ChatWithSystem", {"-p", "Hi", "--chat", "--system", "Be brief."}, "", kChatReply + "\n", "eos"},
        GenerateCase{"ChatAndStop", {"-p", "Hello", "--chat", "--stop", "caf"}, "", " Hello world, the \n",
                     "stop_sequence"},
        GenerateCase{"Stop", {"-p", "Hello", "--stop", "caf"}, "", " world, the \n", "stop_sequence"},
        GenerateCase{"FirstOfTwoStops", {"-p", "Hello", "--stop", "open", "--stop", "the"}, "", " world, \n",
                     "stop_sequence"},
        GenerateCase{"MaxTokens", {"-p", "Hello", "-n", "3"}, "", " world, the\n", "length"},
        GenerateCase{"InlineValues", {"--prompt=Hello", "-n3"}, "", " world, the\n", "length"},
        GenerateCase{"PromptFromStdin", {"-f", "-"}, "Hello", kContinuation + "\n", "eos"},
        GenerateCase{"TopKOfOneIsGreedy", {"-p", "Hello", "--temp", "1.5", "--top-k", "1", "--seed", "7"}, "",
                     kContinuation + "\n", "eos"},
        GenerateCase{"CpuAlias", {"-p", "Hello", "--device", "cpu"}, "", kContinuation + "\n", "eos"},
        GenerateCase{"AutoAliasAnyCase", {"-p", "Hello", "--device", "AUTO"}, "", kContinuation + "\n", "eos"},
        GenerateCase{"DeviceName", {"-p", "Hello", "--device", "CPU"}, "", kContinuation + "\n", "eos"},
        GenerateCase{"ContextAndThreads", {"-p", "Hello", "--ctx", "64", "--threads", "1"}, "",
                     kContinuation + "\n", "eos"}),
    [](const testing::TestParamInfo<GenerateCase>& info) { return std::string(info.param.name); });

// The file holds "Hello" with no newline after it, so the prompt is the same as with -p and must
// get the same continuation. A newline at the end could matter, because the oracle follows one
// with the whole chain.
TEST(CliGenerate, PromptFromFile) {
    const Outcome r = kavio({"generate", "-m", kOracle, "-f", write_temp("prompt.txt", "Hello")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kContinuation + "\n");
}

// The finish reason is checked before the parse: an answer cut off at 256 tokens could be an
// incomplete object, and the failure should then point to the length and not to the JSON.
TEST(CliGenerate, JsonModeGivesAJsonObject) {
    const Outcome r = kavio({"generate", "-m", kFixtures + "/random.gguf", "-p", "Hello world", "--json", "-n", "256"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(contains(r.err, "finish: eos")) << r.err;
    // The false argument turns exceptions off, so bad JSON comes back as a discarded value and the
    // test can print the output that failed.
    const nlohmann::json parsed = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << r.out;
    EXPECT_TRUE(parsed.is_object()) << r.out;
}

TEST(CliGenerate, JsonSchemaFileConstrainsTheOutput) {
    // "required" and "additionalProperties": false together allow exactly one key, which is what
    // the size check below relies on. The enum limits its value to three words.
    const std::string schema = write_temp("answer.schema.json", R"({"type": "object",
        "properties": {"colour": {"enum": ["red", "green", "blue"]}},
        "required": ["colour"], "additionalProperties": false})");
    const Outcome r = kavio({"generate", "-m", kOracle, "-p", "Hello", "--json-schema", schema, "-n", "200"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const nlohmann::json parsed = nlohmann::json::parse(r.out, nullptr, false);
    // A discarded parse result is not an object either, so this one check covers both invalid JSON
    // and JSON of another type.
    ASSERT_TRUE(parsed.is_object()) << r.out;
    ASSERT_EQ(parsed.size(), 1u) << r.out;
    const std::string colour = parsed.value("colour", "");
    EXPECT_TRUE(colour == "red" || colour == "green" || colour == "blue") << r.out;
}

// Left alone, the oracle would continue "Hello" with its chain, so "yes" or "no" can only come
// from the grammar. Both words pass, because the test does not fix which one the model prefers.
TEST(CliGenerate, GrammarFileConstrainsTheOutput) {
    const std::string grammar = write_temp("yes_no.gbnf", "root ::= \"yes\" | \"no\"\n");
    const Outcome r = kavio({"generate", "-m", kOracle, "-p", "Hello", "--grammar", grammar});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out == "yes\n" || r.out == "no\n") << r.out;
}

// The grammar never lets the answer end, so seeing "aaaa" while the child still runs shows that
// tokens are printed as they come and not collected until the end.
TEST(CliGenerate, StreamsWhileGeneratingAndCtrlCStopsIt) {
    ChildProcess child({kCli, "generate", "-m", kOracle, "-p", "Hello", "--grammar", endless_grammar(), "-n",
                        "100000", "--ctx", "4096"});
    child.close_stdin();
    // Output arrives while the generation runs (it would take minutes).
    ASSERT_TRUE(child.wait_for_output([](const std::string& out, const std::string&) { return contains(out, "aaaa"); },
                                      seconds(30)))
        << child.err();
    child.send_signal(SIGINT);
    // 130 is 128 plus SIGINT's number, 2. wait() returns -1 for a child killed by a signal, so
    // getting 130 shows that the program caught Ctrl-C, ended the answer and exited by itself.
    EXPECT_EQ(child.wait(seconds(30)), 130) << child.err();
    EXPECT_TRUE(contains(child.err(), "finish: user")) << child.err();
}

// ---------------------------------------------------------------------------
// chat

TEST(CliChat, TwoTurnsOnOneHandleReuseTheConversation) {
    // Two input lines make two turns, and end of input after them ends the chat with code 0. The
    // reuse can be seen only in a log line on stderr, for which the log level is raised.
    const Outcome r = kavio({"chat", "-m", kOracle, "--log-level", "debug"}, "Hello\nTell me more\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kChatReply + "\n" + kChatReply + "\n");
    // The second turn resends the first one, which the runtime finds cached.
    EXPECT_EQ(r.err.find("prefix cache reused"), r.err.rfind("prefix cache reused")) << "reused exactly once";
    // When the text is missing, find and rfind both return npos and the comparison above still
    // holds. This check rules out zero matches, so the two together mean exactly one.
    EXPECT_TRUE(contains(r.err, "prefix cache reused")) << r.err;
}

// The line after /exit must get no answer: stdout holds one reply, not two.
TEST(CliChat, ExitCommandEndsTheConversation) {
    const Outcome r = kavio({"chat", "-m", kOracle}, "Hello\n/exit\nHello again\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kChatReply + "\n");
}

// Stdin stays open through the whole test, so the program can end only by /exit or a signal. Each
// step waits for the effect of the one before it; without those waits a signal could arrive
// between answers, where Ctrl-C quits the chat.
TEST(CliChat, CtrlCStopsTheAnswerButNotTheProgram) {
    ChildProcess child({kCli, "chat", "-m", kOracle, "--grammar", endless_grammar(), "-n", "100000", "--ctx", "4096",
                        "--stats"});
    child.write_stdin("Hello\n");
    ASSERT_TRUE(child.wait_for_output([](const std::string& out, const std::string&) { return contains(out, "aaaa"); },
                                      seconds(30)))
        << child.err();
    child.send_signal(SIGINT);
    // The finish line shows that the first answer is over. Only then is the next line sent, so the
    // second signal cannot be spent on the first answer.
    ASSERT_TRUE(child.wait_for_output(
        [](const std::string&, const std::string& err) { return contains(err, "finish: user"); }, seconds(30)))
        << child.err();
    // Still listening: the next line gets an answer of its own, which Ctrl-C
    // stops as well, and then the conversation ends normally.
    child.write_stdin("Again\n");
    // out holds the text of both answers. The first one starts at the very beginning of stdout, so
    // "aaaa" after a newline can only be the start of the second.
    ASSERT_TRUE(child.wait_for_output(
        [](const std::string& out, const std::string&) { return contains(out, "\naaaa"); }, seconds(30)))
        << child.err();
    child.send_signal(SIGINT);
    // Different first and last positions mean at least two matches, one for each interrupted
    // answer. A plain search would succeed at once on the line left by the first.
    ASSERT_TRUE(child.wait_for_output(
        [](const std::string&, const std::string& err) { return err.find("finish: user") != err.rfind("finish: user"); },
        seconds(30)))
        << child.err();
    child.write_stdin("/exit\n");
    // The interrupted answers leave no trace in the exit code: /exit gives 0, not 130.
    EXPECT_EQ(child.wait(seconds(30)), 0) << child.err();
}

TEST(CliChat, CtrlCAtThePromptQuits) {
    ChildProcess child({kCli, "chat", "-m", kOracle});
    child.write_stdin("Hello\n");
    // Waits for the complete reply and its newline, so the signal reaches the program at the
    // prompt. During an answer it would stop the answer and leave the chat running.
    ASSERT_TRUE(child.wait_for_output(
        [](const std::string& out, const std::string&) { return contains(out, kChatReply + "\n"); }, seconds(30)))
        << child.err();
    child.send_signal(SIGINT); // stdin stays open: only the signal can end it
    EXPECT_EQ(child.wait(seconds(30)), 130) << child.err();
    EXPECT_EQ(child.out(), kChatReply + "\n");
}

// ---------------------------------------------------------------------------
// vlm

// The prompt size from the timings line on stderr ("prompt: N tokens").
long prompt_tokens(const std::string& err) {
    // Returns -1 when there is no such line. Otherwise it skips the 8 characters of "prompt: " and
    // lets stol read up to the first non-digit, so "prompt: 12 tokens" gives 12.
    const size_t at = err.find("prompt: ");
    return at == std::string::npos ? -1 : std::stol(err.substr(at + 8));
}

// projector is a file name inside the fixture directory. media_args mixes options with bare file
// names, which the test body turns into paths in the temporary directory.
struct VlmCase {
    const char* name;
    const char* projector;
    std::vector<std::string> media_args;
    long media_tokens; // what the media add to the prompt
};

void PrintTo(const VlmCase& c, std::ostream* os) { *os << c.name; }

class CliVlm : public testing::TestWithParam<VlmCase> {
protected:
    // Runs once, before the first case of the suite, and writes both files whichever cases are
    // selected. The cases only read them. It has to be static, and so does media(), which it
    // calls.
    static void SetUpTestSuite() {
        llama_e2e::write_bmp(media("image.bmp"), 20, 12);
        llama_e2e::write_wav(media("clip.wav"), 1.0);
    }
    static std::string media(const std::string& name) { return std::string(KAVIO_TEST_TMP_DIR) + "/" + name; }
};

// Runs the same model and projector twice, with and without media. The prompt then differs only by
// the media, so subtracting the two token counts cancels the text and whatever the command adds
// around it.
TEST_P(CliVlm, MediaGoIntoThePromptAndTheTextFollowsTheOracle) {
    const VlmCase& c = GetParam();
    const std::string projector = kFixtures + "/" + c.projector;
    const Outcome text_only = kavio({"vlm", "-m", kOracle, "--mmproj", projector, "-p", "Hello"});
    ASSERT_EQ(text_only.exit_code, 0) << text_only.err;
    // The marker shows where the media go. "Hello" follows it directly, so the oracle must
    // continue just as it does for the plain prompt.
    std::vector<std::string> args = {"vlm", "-m", kOracle, "--mmproj", projector, "-p", "<__media__>Hello"};
    // Options start with '-' and pass unchanged; the rest are file names. {"--image", "image.bmp"}
    // becomes --image and the path of image.bmp in the temporary directory. front() needs a
    // non-empty string, so a case must not contain an empty argument.
    for (const std::string& arg : c.media_args) args.push_back(arg.front() == '-' ? arg : media(arg));
    const Outcome with_media = kavio(args);
    ASSERT_EQ(with_media.exit_code, 0) << with_media.err;
    EXPECT_EQ(with_media.out, kContinuation + "\n");
    EXPECT_TRUE(contains(with_media.err, "finish: eos")) << with_media.err;
    EXPECT_EQ(prompt_tokens(with_media.err) - prompt_tokens(text_only.err), c.media_tokens) << with_media.err;
}

namespace vfx = kavio::fixtures::vlm;

// audio_tokens is given the sample rate as its number of samples, which is one second of sound.
// That must agree with the 1.0 passed to write_wav in SetUpTestSuite; a longer clip there needs a
// new count here.
INSTANTIATE_TEST_SUITE_P(
    Cli, CliVlm,
    testing::Values(VlmCase{"Image", vfx::kVisionFile, {"--image", "image.bmp"}, vfx::kImageTokens},
                    // A one-second clip, and the text markers libmtmd puts around it.
                    VlmCase{"Audio", vfx::kAudioFile, {"--audio", "clip.wav"},
                            vfx::audio_tokens(vfx::kAudioSampleRate) + vfx::kAudioMarkerTokens}),
    [](const testing::TestParamInfo<VlmCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// embed and rerank

std::vector<std::vector<double>> embeddings(const Outcome& r) {
    // ASSERT macros work only in functions that return void, so a failed parse is recorded with
    // EXPECT and an empty list returned. Callers must therefore assert the number of rows before
    // they index into the result. A missing key makes at() throw, which fails the test.
    const nlohmann::json parsed = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << r.out;
    if (parsed.is_discarded()) return {};
    const auto rows = parsed.at("embeddings").get<std::vector<std::vector<double>>>();
    // Checks the reported dimension against every row, so the callers need not do it again.
    for (const auto& row : rows) EXPECT_EQ(static_cast<int>(row.size()), parsed.at("embedding_dim").get<int>());
    return rows;
}

// Euclidean length: {3, 4} gives 5, and an empty vector gives 0.
double norm(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x * x;
    return std::sqrt(sum);
}

// The ASSERT leaves only this helper, not the calling test. It still keeps the loop from reading
// past the end of the shorter vector.
void expect_near(const std::vector<double>& a, const std::vector<double>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-5) << i;
}

const std::string kBertMean = kFixtures + "/bert_mean.gguf";
// [CLS] the cat sat on the mat [SEP] and [CLS] hello world [SEP].
const std::string kLongRow = "101 104 105 106 107 104 108 102";
// Four ids against the eight of kLongRow, so one call with both rows has to deal with unequal
// lengths. Spaces separate the ids and the tests join rows with ';'.
const std::string kShortRow = "101 116 117 102";

// Encodes the two rows together and then each alone. If padding leaked into the pooling, the short
// row's result would change with its neighbour.
TEST(CliEmbed, RowsOfDifferentLengthsMatchRowsAlone) {
    const auto both = embeddings(kavio({"embed", "-m", kBertMean, "--ids", kLongRow + ";" + kShortRow}));
    const auto long_alone = embeddings(kavio({"embed", "-m", kBertMean, "--ids", kLongRow}));
    const auto short_alone = embeddings(kavio({"embed", "-m", kBertMean, "--ids", kShortRow}));
    ASSERT_EQ(both.size(), 2u);
    ASSERT_EQ(long_alone.size(), 1u);
    ASSERT_EQ(short_alone.size(), 1u);
    EXPECT_EQ(both[0].size(), static_cast<size_t>(kavio::fixtures::kBertWidth));
    // The padding of the short row is masked out.
    expect_near(both[0], long_alone[0]);
    expect_near(both[1], short_alone[0]);
}

TEST(CliEmbed, NormalizeGivesUnitVectorsInTheSameDirection) {
    const auto raw = embeddings(kavio({"embed", "-m", kBertMean, "--ids", kLongRow + ";" + kShortRow}));
    const auto unit = embeddings(kavio({"embed", "-m", kBertMean, "--ids", kLongRow + ";" + kShortRow, "--normalize"}));
    ASSERT_EQ(raw.size(), 2u);
    ASSERT_EQ(unit.size(), 2u);
    for (size_t r = 0; r < 2; ++r) {
        EXPECT_NEAR(norm(unit[r]), 1.0, 1e-5);
        // Guards the test itself: if the raw vectors already had length 1, the checks would pass
        // even with --normalize ignored.
        EXPECT_GT(std::fabs(norm(raw[r]) - 1.0), 1e-3) << "the fixture's raw vectors are not unit length";
        std::vector<double> scaled = raw[r];
        // scaled is a copy, so raw[r] and with it the divisor stay the same through the loop. For
        // example, {3, 4} becomes {0.6, 0.8}.
        for (double& x : scaled) x /= norm(raw[r]);
        expect_near(unit[r], scaled);
    }
}

// Mean pooling equals the default here, so that comparison alone would pass even if the option
// were ignored. The result for "cls" has to differ to show that the value takes effect.
TEST(CliEmbed, PoolingOptionReachesTheModel) {
    const auto mean = embeddings(kavio({"embed", "-m", kBertMean, "--ids", kLongRow, "--pooling", "mean"}));
    const auto byDefault = embeddings(kavio({"embed", "-m", kBertMean, "--ids", kLongRow}));
    const auto cls = embeddings(kavio({"embed", "-m", kBertMean, "--ids", kLongRow, "--pooling", "cls"}));
    ASSERT_TRUE(mean.size() == 1 && byDefault.size() == 1 && cls.size() == 1);
    expect_near(mean[0], byDefault[0]); // bert_mean prescribes mean pooling
    // Sums absolute differences so that positive and negative ones cannot cancel out.
    double difference = 0;
    for (size_t i = 0; i < mean[0].size(); ++i) difference += std::fabs(mean[0][i] - cls[0][i]);
    EXPECT_GT(difference, 1e-3);
}

// Works like embeddings(): a parse failure is recorded and an empty list returned, so callers
// check the size first. The message includes stderr, where the command gives its reason.
std::vector<double> scores(const Outcome& r) {
    const nlohmann::json parsed = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << r.out << r.err;
    if (parsed.is_discarded()) return {};
    return parsed.at("scores").get<std::vector<double>>();
}

// Texts are tokenized with the model's special tokens: "the cat sat on the
// mat" is the long row and "hello world" the short one.
TEST(CliEmbed, TextsFromOptionsAndFromAFileMatchTheirIds) {
    const auto by_ids = embeddings(kavio({"embed", "-m", kBertMean, "--ids", kLongRow + ";" + kShortRow}));
    const auto by_text = embeddings(kavio({"embed", "-m", kBertMean, "-t", "the cat sat on the mat", "-t", "hello world"}));
    // One line ends in "\r\n" and the other in "\n". A '\r' kept in the text could change its
    // tokens, and the final newline must not count as a third, empty text; the size check on
    // by_file covers that.
    const std::string file = write_temp("texts.txt", "the cat sat on the mat\r\nhello world\n");
    const auto by_file = embeddings(kavio({"embed", "-m", kBertMean, "-f", file}));
    ASSERT_EQ(by_ids.size(), 2u);
    ASSERT_EQ(by_text.size(), 2u);
    ASSERT_EQ(by_file.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        expect_near(by_ids[i], by_text[i]);
        expect_near(by_ids[i], by_file[i]);
    }
}

// A file of more texts than one encode call takes is refused before the
// model loads, with the limit in the message (not only in the log).
TEST(CliEmbed, FileOfTooManyLinesNamesTheLimit) {
    std::string lines;
    // 65537 is one more than the limit of 65536, the smallest count that must be refused.
    for (int i = 0; i < 65537; ++i) lines += "x\n";
    const std::string file = write_temp("many.txt", lines);
    const Outcome r = kavio({"embed", "-m", kBertMean, "-f", file});
    // Code 2 is what the tests expect for a refused command line, against 1 when a library call
    // fails.
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(contains(r.err, "has 65537 lines; one call embeds at most 65536 texts")) << r.err;
}

// llama.cpp's tokenizers decode F4 90 80 80 to a code point beyond
// U+10FFFF and then throw: every text entry point refuses such a text as an
// invalid argument naming the byte offset, instead of an unknown error.
TEST(CliText, CharactersBeyondUnicodeAreRefusedWithTheirOffset) {
    // F4 90 80 80 carries the bits 4, 10, 0, 0 (hex), which add up to 0x100000 + 0x10000 =
    // 0x110000, one past U+10FFFF. "ab" takes bytes 0 and 1, so the bad sequence starts at byte 2,
    // the offset the message must name.
    const std::string text = "ab\xF4\x90\x80\x80";
    for (const auto& args : std::vector<std::vector<std::string>>{{"tokenize", "-m", kOracle, "-p", text},
                                                                  {"generate", "-m", kOracle, "-p", text, "-n", "1"},
                                                                  {"embed", "-m", kBertMean, "-t", text}}) {
        // Adds the command name to any failure in the loop, since the three runs share the same
        // checks.
        SCOPED_TRACE(args[0]);
        const Outcome r = kavio(args);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "KAVIO_ERROR_INVALID_ARGUMENT")) << r.err;
        EXPECT_TRUE(contains(r.err, "beyond U+10FFFF at byte 2")) << r.err;
    }
}

// ---------------------------------------------------------------------------
// tokenize

TEST(CliTokenize, IdsWithVisiblePiecesOrIdsOnly) {
    // Each token takes one line: its id, a tab and its text. The newline token is shown as a
    // backslash and an n, because a real line break would split its line in two.
    const Outcome lines = kavio({"tokenize", "-m", kOracle, "-p", "Hello world\n"});
    ASSERT_EQ(lines.exit_code, 0) << lines.err;
    // BOS, "▁Hello", "▁world", the newline byte.
    EXPECT_EQ(lines.out, "1\t<s>\n" + std::to_string(kavio::fixtures::kChainStartId) + "\t Hello\n" +
                             std::to_string(kavio::fixtures::kChain[1].id) + "\t world\n" +
                             std::to_string(kavio::fixtures::byte_token('\n')) + "\t\\n\n");
    const Outcome ids = kavio({"tokenize", "-m", kOracle, "-p", "Hello world", "--ids-only"});
    ASSERT_EQ(ids.exit_code, 0) << ids.err;
    EXPECT_EQ(ids.out, "1 " + std::to_string(kavio::fixtures::kChainStartId) + " " +
                           std::to_string(kavio::fixtures::kChain[1].id) + "\n");
    // The prompt contains the text "<s>", which can be read as ordinary characters or as the BOS
    // token with id 1. This run and the next one cover the two readings.
    const Outcome plain = kavio({"tokenize", "-m", kOracle, "-p", "<s>Hello", "--no-special", "--ids-only"});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    // rfind with position 0 can match only at the start, so it gives 0 if the output begins with
    // "1 " and npos otherwise.
    EXPECT_NE(plain.out.rfind("1 ", 0), 0u) << plain.out;  // neither BOS added nor "<s>" read as BOS
    const Outcome special = kavio({"tokenize", "-m", kOracle, "-p", "<s>Hello", "--ids-only"});
    // The first 1 is the BOS that the command adds, the second comes from the "<s>" in the prompt.
    EXPECT_EQ(special.out.rfind("1 1 ", 0), 0u) << special.out;
}

TEST(CliRerank, OneScorePerDocumentInDocumentOrder) {
    const std::string model = kFixtures + "/reranker.gguf";
    const std::string query = kavio::fixtures::kRerankQuery;
    const std::string cat = kavio::fixtures::kRerankDocuments[0];
    const std::string dog = kavio::fixtures::kRerankDocuments[1];
    const std::string hello = kavio::fixtures::kRerankDocuments[2];
    const auto forward = scores(kavio({"rerank", "-m", model, "-q", query, "-d", cat, "-d", dog, "-d", hello}));
    // Same documents in reverse order, with the long option names mixed in. --document comes after
    // two -d options, so this also checks that both spellings feed one list in the order given.
    const auto backward = scores(kavio({"rerank", "-m", model, "--query", query, "-d", hello, "-d", dog, "--document", cat}));
    ASSERT_EQ(forward.size(), 3u);
    ASSERT_EQ(backward.size(), 3u);
    // If all scores were equal, the mirrored comparison below would hold in any order and prove
    // nothing.
    EXPECT_NE(forward[0], forward[2]);
    // Document i of the first run is document 2 - i of the second: the cat text is at 0 and then
    // at 2. The score has to follow the document, not its position.
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(forward[i], backward[2 - i], 1e-5) << i;
}

// ---------------------------------------------------------------------------
// devices, plugins, info, help

TEST(CliInspect, DevicesPluginsAndInfo) {
    const Outcome devices = kavio({"devices"});
    ASSERT_EQ(devices.exit_code, 0) << devices.err;
    EXPECT_EQ(devices.out.rfind("CPU\t", 0), 0u) << devices.out;

    const Outcome plugins = kavio({"plugins"});
    ASSERT_EQ(plugins.exit_code, 0) << plugins.err;
    // ID, version and model kinds, tab-separated.
    const size_t line = plugins.out.find("llama_cpp\t");
    ASSERT_NE(line, std::string::npos) << plugins.out;
    // Cuts out the plugin's line from its id up to the newline, so the tab count and the last
    // field below are not affected by other plugins.
    const std::string fields = plugins.out.substr(line, plugins.out.find('\n', line) - line);
    const std::string kinds = fields.substr(fields.rfind('\t') + 1);
    EXPECT_EQ(std::count(fields.begin(), fields.end(), '\t'), 2) << fields;
    // Commas on both sides make this a match of a whole list item: "llm,embedding" becomes
    // ",llm,embedding,", and a longer name that merely contains "llm" does not count.
    EXPECT_TRUE(contains("," + kinds + ",", ",llm,")) << kinds;
    EXPECT_TRUE(contains("," + kinds + ",", ",embedding,")) << kinds;

    const Outcome info = kavio({"info", "-m", kOracle});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    // Labels are padded to a column of 19 characters, so the spaces are part of the expected text:
    // "vocabulary" has 10 letters and 9 spaces after it.
    EXPECT_TRUE(contains(info.out, "vocabulary         " + std::to_string(kavio::fixtures::kVocabSize) + "\n"))
        << info.out;
    EXPECT_TRUE(contains(info.out, "bos token          1\n")) << info.out;
    EXPECT_TRUE(contains(info.out, "device             CPU\n")) << info.out;
    EXPECT_TRUE(contains(info.out, "model memory       ")) << info.out;
    // The state size is labelled as what it is (a fresh cache saves a few
    // bytes), not as the context's memory.
    EXPECT_TRUE(contains(info.out, "kv state to save   ")) << info.out;
    EXPECT_FALSE(contains(info.out, "context memory")) << info.out;
    // The attention path the handle took, and a setting that forces one.
    EXPECT_TRUE(contains(info.out, "attention          flash_attn=")) << info.out;
    // The child inherits this process's environment, so setting the variable here is enough to
    // pass it on. It is removed again before the ASSERT below, which could leave the test early
    // and let later runs inherit it.
    setenv("KAVIO_FLASH_ATTENTION", "on", 1);
    const Outcome forced = kavio({"info", "-m", kOracle});
    unsetenv("KAVIO_FLASH_ATTENTION");
    ASSERT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_TRUE(contains(forced.out, "attention          flash_attn=on (KAVIO_FLASH_ATTENTION=on)\n")) << forced.out;
    EXPECT_EQ(forced.err, "") << "the statistics line is not shown at the default level";
}

TEST(CliHelp, EveryCommandDescribesItself) {
    const Outcome top = kavio({"--help"});
    ASSERT_EQ(top.exit_code, 0);
    for (const char* command :
         {"generate", "chat", "vlm", "tokenize", "embed", "rerank", "devices", "plugins", "info", "serve"}) {
        SCOPED_TRACE(command);
        // The two spaces before and the one after tie the match to the command's entry in the
        // list, not to the same word inside a description.
        EXPECT_TRUE(contains(top.out, std::string("  ") + command + " ")) << top.out;
        const Outcome help = kavio({command, "-h"});
        EXPECT_EQ(help.exit_code, 0);
        // A result of 0 means that the help text begins with the usage line.
        EXPECT_EQ(help.out.rfind(std::string("Usage: kavio ") + command, 0), 0u) << help.out;
        EXPECT_TRUE(contains(help.out, "--log-level")) << help.out;
    }
}

// ---------------------------------------------------------------------------
// errors

struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    // In these cases 2 stands for a command line the program refuses, and 1 for a library call
    // that fails, such as loading a model or finding a device.
    int exit_code;
    std::string message; // part of stderr
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class CliErrors : public testing::TestWithParam<ErrorCase> {};

// args may be empty, which runs the program with no command at all.
TEST_P(CliErrors, ExitNonZeroWithAReason) {
    const ErrorCase& c = GetParam();
    const Outcome r = kavio(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    // Errors, and the usage text shown with them, must stay out of stdout, so that a reader of a
    // pipe never takes them for a result.
    EXPECT_EQ(r.out, "");
}

// The tests rely on this file not existing; do not add a fixture with this name.
const std::string kMissing = kFixtures + "/no_such_model.gguf";

// Messages are matched as parts of stderr, so an entry can be as loose as it needs to be:
// "KAVIO_ERROR_" for CannotRerank leaves the exact code open. TwoConstraints passes "g", which is
// not written by these tests, and expects the complaint about the conflict. In EmptyIdRow,
// "101;;102" has nothing between its two separators. TextTooLong repeats "cat " 100 times and
// fails in the library with code 1, not as a usage error.
INSTANTIATE_TEST_SUITE_P(
    Cli, CliErrors,
    testing::Values(
        ErrorCase{"NoCommand", {}, 2, "Usage: kavio COMMAND"},
        ErrorCase{"UnknownCommand", {"frobnicate"}, 2, "unknown command 'frobnicate'"},
        ErrorCase{"MissingModelFile", {"generate", "-m", kMissing, "-p", "x"}, 1,
                  "kavio_llm_create failed: KAVIO_ERROR_MODEL_LOAD (-1200): Model loading failed"},
        ErrorCase{"MissingEmbeddingModelFile", {"embed", "-m", kMissing, "--ids", "1"}, 1, "KAVIO_ERROR_MODEL_LOAD"},
        // The backend's reason reaches stderr even with the log silenced.
        ErrorCase{"SilencedLogStillGivesTheReason", {"generate", "-m", kMissing, "-p", "x", "--log-level", "none"}, 1,
                  "Model loading failed: llm.create: llama_cpp: model " + kMissing + " is not a readable regular file"},
        ErrorCase{"UnknownOption", {"generate", "-m", kOracle, "-p", "x", "--bogus"}, 2, "unknown option '--bogus'"},
        ErrorCase{"UnknownShortOption", {"generate", "-m", kOracle, "-p", "x", "-Z"}, 2, "unknown option '-Z'"},
        ErrorCase{"StrayArgument", {"generate", "-m", kOracle, "-p", "x", "extra"}, 2, "unexpected argument 'extra'"},
        ErrorCase{"MissingValue", {"generate", "-m", kOracle, "-p"}, 2, "-p needs a value"},
        ErrorCase{"BadNumber", {"generate", "-m", kOracle, "-p", "x", "-n", "many"}, 2, "-n expects a whole number"},
        ErrorCase{"FlagWithValue", {"generate", "-m", kOracle, "-p", "x", "--json=yes"}, 2, "--json takes no value"},
        ErrorCase{"MissingModelOption", {"generate", "-p", "x"}, 2, "missing -m/--model"},
        ErrorCase{"NoPrompt", {"generate", "-m", kOracle}, 2, "either -p or -f"},
        ErrorCase{"TwoConstraints", {"generate", "-m", kOracle, "-p", "x", "--json", "--grammar", "g"}, 2,
                  "at most one of"},
        ErrorCase{"UnknownDevice", {"generate", "-m", kOracle, "-p", "x", "--device", "nope"}, 1,
                  "KAVIO_ERROR_UNKNOWN_DEVICE"},
        ErrorCase{"UnknownPlugin", {"generate", "-m", kOracle, "-p", "x", "--plugin", "nope"}, 1,
                  "KAVIO_ERROR_INVALID_PLUGIN"},
        ErrorCase{"UnknownPluginDevices", {"devices", "--plugin", "nope"}, 1, "KAVIO_ERROR_INVALID_PLUGIN"},
        ErrorCase{"BadLogLevel", {"plugins", "--log-level", "loud"}, 2, "--log-level expects"},
        ErrorCase{"EmptyIdRow", {"embed", "-m", kBertMean, "--ids", "101;;102"}, 2, "empty row"},
        ErrorCase{"BadPooling", {"embed", "-m", kBertMean, "--ids", "101", "--pooling", "max"}, 2, "--pooling expects"},
        ErrorCase{"NoTextsOrIds", {"embed", "-m", kBertMean}, 2, "give texts with -t"},
        ErrorCase{"TextsAndIds", {"embed", "-m", kBertMean, "-t", "cat", "--ids", "101"}, 2, "exclude each other"},
        ErrorCase{"TextTooLong", {"embed", "-m", kBertMean, "-t", repeated("cat ", 100)}, 1,
                  "kavio_embedding_encode_text failed: KAVIO_ERROR_INVALID_ARGUMENT"},
        ErrorCase{"TokenizeWithoutPrompt", {"tokenize", "-m", kOracle}, 2, "missing -p/--prompt"},
        ErrorCase{"TokenizeMissingModel", {"tokenize", "-m", kMissing, "-p", "x"}, 1, "KAVIO_ERROR_MODEL_LOAD"},
        ErrorCase{"NoDocuments", {"rerank", "-m", kBertMean, "-q", "cat"}, 2, "at least one document"},
        ErrorCase{"CannotRerank", {"rerank", "-m", kFixtures + "/bert_cls2.gguf", "-q", "cat", "-d", "a cat"}, 1,
                  "kavio_embedding_rerank failed: KAVIO_ERROR_"},
        ErrorCase{"VlmWithoutProjector", {"vlm", "-m", kOracle, "-p", "x"}, 2, "missing --mmproj"},
        ErrorCase{"VlmMissingProjectorFile", {"vlm", "-m", kOracle, "--mmproj", kMissing, "-p", "x"}, 1,
                  "kavio_vlm_create failed: KAVIO_ERROR_"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

} // namespace
