// Grammars and JSON Schemas past the plugin's bounds are refused before
// llama.cpp parses or converts them (deep ones used to overflow the stack,
// large ones to take minutes or gigabytes), while real ones — llama.cpp's
// shipped grammars, a tool-calling schema, grammars right at the limits —
// are still accepted and sample.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bounded_child.hpp"
#include "constrained_request.hpp"
#include "plugin_session.hpp"

namespace llama_e2e {
namespace {

using GrammarBounds = PluginSession;

// Reserving the full length up front avoids repeated reallocation for texts of 100000 pieces and
// more. Zero times gives an empty string.
std::string repeat(const std::string& piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// "root ::= " followed by count alternatives "a0" | "a1" | ...
std::string alternatives(size_t count) {
    // The first alternative is written outside the loop, so the separator only ever stands between
    // two. A count of 3 gives "a0" | "a1" | "a2"; a count of 0 still gives one alternative.
    std::string out = "root ::= \"a0\"";
    for (size_t i = 1; i < count; ++i) out += " | \"a" + std::to_string(i) + "\"";
    return out + "\n";
}

// r0 ::= r1, r1 ::= r2, ... the last one "a"; root ::= r0.
std::string rule_chain(size_t rules) {
    // The root rule comes on top of the chain, so rule_chain(4095) holds 4096 rules. The argument
    // must be at least 1, because rules - 1 would wrap around at 0.
    std::string out = "root ::= r0\n";
    for (size_t i = 0; i + 1 < rules; ++i) {
        out += "r" + std::to_string(i) + " ::= r" + std::to_string(i + 1) + "\n";
    }
    return out + "r" + std::to_string(rules - 1) + " ::= \"a\"\n";
}

// A depth of 2 gives root ::= (("a")).
std::string nested_parens(size_t depth) {
    return "root ::= " + repeat("(", depth) + "\"a\"" + repeat(")", depth) + "\n";
}

// Each level wraps the next in an array schema around a final string schema, so a depth of 64
// makes 65 nested JSON objects.
std::string nested_items(size_t depth) {
    return repeat("{\"type\": \"array\", \"items\": ", depth) + "{\"type\": \"string\"}" +
           repeat("}", depth);
}

// property_schema is pasted in as raw JSON under the names p0, p1 and so on. No "required" list is
// written, which leaves every property optional.
std::string object_with(size_t properties, const std::string& property_schema) {
    std::string out = "{\"type\": \"object\", \"properties\": {";
    for (size_t i = 0; i < properties; ++i) {
        out += (i > 0 ? ", \"p" : "\"p") + std::to_string(i) + "\": " + property_schema;
    }
    return out + "}}";
}

// {"enum": ["v0", "v1", ...]} with count values.
std::string enum_of(size_t count) {
    // As with the alternatives, the first value is written outside the loop, so a count of 0 still
    // gives one value.
    std::string values = "\"v0\"";
    for (size_t i = 1; i < count; ++i) values += ",\"v" + std::to_string(i) + "\"";
    return "{\"enum\": [" + values + "]}";
}

// A schema whose root refers to d0, d0 to d1, ... (links $ref in all), the
// definitions in groups of 500 so that no object grows wide.
std::string ref_chain(size_t links) {
    // The pointer path has two steps, group then definition: index 501 becomes g1/d501.
    auto name = [](size_t i) { return "g" + std::to_string(i / 500) + "/d" + std::to_string(i); };
    std::string groups;
    for (size_t i = 0; i < links; ++i) {
        // Every 500th definition closes the previous group and opens the next. For 1024 links, g0
        // holds d0 to d499, g1 holds d500 to d999 and g2 the last 24.
        if (i % 500 == 0) groups += (i > 0 ? "}, \"g" : "\"g") + std::to_string(i / 500) + "\": {";
        groups += (i % 500 > 0 ? ", \"d" : "\"d") + std::to_string(i) + "\": ";
        // The last definition is a plain null type, which ends the chain. The root's reference
        // plus one from each of the other links - 1 definitions makes exactly links of them.
        groups += i + 1 < links ? "{\"$ref\": \"#/$defs/" + name(i + 1) + "\"}" : std::string("{\"type\": \"null\"}");
    }
    return "{\"$ref\": \"#/$defs/" + name(0) + "\", \"$defs\": {" + groups + "}}}";
}

// Selects which sampler field carries the input: grammar, grammar_path or json_schema.
enum class Source { Text, File, Schema };

struct Hostile {
    const char* name;
    Source source;
    // A function rather than a string, so that each large text is built only when its case runs.
    std::function<std::string()> make;
    const char* log;  // the error line the caller gets
};

// Several sizes are chosen to hit one bound while passing another. 300 properties stay under 1024
// entries but exceed 256 properties; 5000 enum values stay under 65536 but exceed 4096. The
// repetition case asks for 200000 x 1999 x 10 characters, about 4 billion, from a text of under 4
// MiB. The oversized text is a tiny grammar followed by a long comment line, so only its length is
// wrong. The 100 bounded strings pass the schema limits and are refused for the grammar made from
// them.
const std::vector<Hostile>& hostile_inputs() {
    static const std::vector<Hostile> cases = {
        {"parentheses 100000 deep", Source::Text, [] { return nested_parens(100000); },
         "llama_cpp: grammar nests deeper than 256 levels"},
        {"parentheses 100000 deep in a file", Source::File, [] { return nested_parens(100000); },
         "llama_cpp: grammar nests deeper than 256 levels"},
        {"chain of 200000 rules", Source::Text, [] { return rule_chain(200000); },
         "llama_cpp: grammar has more than 4096 rules"},
        {"200000 alternatives", Source::Text, [] { return alternatives(200000); },
         "llama_cpp: grammar has more than 16384 alternatives"},
        {"repetitions expanding to gigabytes", Source::Text,
         [] { return "root ::=" + repeat(" \"abcdefghij\"{1999}", 200000) + "\n"; },
         "llama_cpp: grammar expands to more than 1048576 elements"},
        {"repetition maximum below its minimum", Source::Text, [] { return std::string("root ::= \"a\"{5,2}\n"); },
         "llama_cpp: grammar repeats at most 2 times but at least 5"},
        {"text over 4 MiB", Source::Text,
         [] { return "root ::= \"a\"\n#" + std::string(4u << 20, 'c') + "\n"; },
         "llama_cpp: grammar is larger than 4194304 bytes"},
        {"arrays 20000 deep", Source::Schema, [] { return repeat("[", 20000) + repeat("]", 20000); },
         "llama_cpp: JSON Schema nests deeper than 128 levels"},
        {"objects 20000 deep", Source::Schema, [] { return repeat("{\"a\":", 20000) + "1" + repeat("}", 20000); },
         "llama_cpp: JSON Schema nests deeper than 128 levels"},
        {"items 100000 deep", Source::Schema, [] { return nested_items(100000); },
         "llama_cpp: JSON Schema nests deeper than 128 levels"},
        {"items 10000 deep (memory grew quadratically)", Source::Schema, [] { return nested_items(10000); },
         "llama_cpp: JSON Schema nests deeper than 128 levels"},
        {"20000 optional properties", Source::Schema, [] { return object_with(20000, "{\"type\": \"integer\"}"); },
         "llama_cpp: JSON Schema object has more than 1024 entries"},
        {"300 optional properties", Source::Schema, [] { return object_with(300, "{\"type\": \"integer\"}"); },
         "llama_cpp: JSON Schema object has more than 256 properties"},
        {"enum of 100000 values", Source::Schema, [] { return enum_of(100000); },
         "llama_cpp: JSON Schema has more than 65536 values"},
        {"enum of 5000 values", Source::Schema, [] { return enum_of(5000); },
         "llama_cpp: JSON Schema enum has more than 4096 values"},
        {"anyOf of 70000 schemas", Source::Schema,
         [] { return "{\"anyOf\": [" + repeat("{\"type\": \"null\"},", 69999) + "{\"type\": \"null\"}]}"; },
         "llama_cpp: JSON Schema has more than 65536 values"},
        {"pattern with 100000 nested groups", Source::Schema,
         [] { return "{\"type\": \"string\", \"pattern\": \"^" + repeat("(", 100000) + "a" + repeat(")", 100000) + "$\"}"; },
         "llama_cpp: JSON Schema pattern is longer than 4096 bytes"},
        {"chain of 2000 $ref", Source::Schema, [] { return ref_chain(2000); },
         "llama_cpp: JSON Schema has more than 1024 $ref entries"},
        {"100 strings of at most 1999 characters", Source::Schema,
         [] { return object_with(100, "{\"type\": \"string\", \"maxLength\": 1999}"); },
         "llama_cpp: grammar made from the JSON Schema has more than 4096 rules"},
    };
    return cases;
}

// Each input is tried in a bounded child: before the bounds some crashed,
// some ran for minutes and some grew until memory ran out.
TEST_F(GrammarBounds, RefusesInputsPastTheBoundsQuicklyAndInLittleMemory) {
    kavio_LLM* handle = load("random.gguf");
    ASSERT_NE(handle, nullptr);
    // The accepted peak of 1 GiB is lower than the 3 GiB given in the child's limits, so a child
    // that uses 2 GiB can still finish and then fail the peak check.
    constexpr uint64_t kPeakLimit = uint64_t{1} << 30;
    constexpr ChildLimits kLimits{60, uint64_t{3} << 30};
    for (const Hostile& input : hostile_inputs()) {
        SCOPED_TRACE(input.name);
        // Built in the parent, so the work of making the text does not use up the child's time.
        const std::string text = input.make();
        const std::string path = temp_path("hostile.gbnf");
        if (input.source == Source::File) write_file(path, text);
        const ChildRun run = run_in_child(
            [&] {
                // Cleared inside the child, so the lines in the report come from this request and
                // not from loading the model.
                clear_log();
                kavio_SamplerConfig config{};
                // Exactly one of the three fields is set. Both text and path outlive the request
                // that points to them.
                if (input.source == Source::Text) config.grammar = text.c_str();
                if (input.source == Source::File) config.grammar_path = path.c_str();
                if (input.source == Source::Schema) config.json_schema = text.c_str();
                return status_report(generate(handle, constrained(&config, 4)).status);
            },
            kLimits);
        // Does not end the test, so the remaining inputs are still tried after a child that
        // crashed or ran too long.
        EXPECT_TRUE(run.finished) << run.ending;
        const ChildReport report = read_report(run);
        // Every input gives the same status, so the log line is what shows that the intended bound
        // refused it.
        EXPECT_EQ(report.status, KAVIO_ERROR_INVALID_ARGUMENT) << report.text();
        EXPECT_TRUE(report.has(KAVIO_LOG_ERROR, input.log)) << report.text();
        EXPECT_LT(run.peak_rss, kPeakLimit);
        // Runs for every source; when no file was written the call just fails and its result is
        // ignored.
        std::remove(path.c_str());
    }
}

TEST_F(GrammarBounds, AcceptsLlamaCppShippedGrammars) {
    kavio_LLM* handle = load("random.gguf");
    ASSERT_NE(handle, nullptr);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(KAVIO_LLAMA_CPP_SOURCE "/grammars")) {
        if (entry.path().extension() == ".gbnf") files.push_back(entry.path().string());
    }
    // An empty directory would otherwise let the loop below pass without checking a single
    // grammar.
    ASSERT_FALSE(files.empty());
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        clear_log();
        kavio_SamplerConfig config{};
        config.grammar_path = file.c_str();
        // Asking for four tokens makes the grammar constrain real sampling, not just get parsed.
        const Generation g = generate(handle, constrained(&config, 4));
        EXPECT_EQ(g.status, KAVIO_OK) << captured_text();
        // All files share one handle, so each starts from a reset one. A failed reset ends the
        // test, since later results would depend on leftover state.
        ASSERT_EQ(kavio_llm_reset(handle), KAVIO_OK);
    }
}

// The arguments of a tool call as a function-calling API describes them.
const char* const kToolSchema = R"({
  "type": "object",
  "properties": {
    "location": {"type": "string", "description": "City and country", "maxLength": 80},
    "unit": {"type": "string", "enum": ["celsius", "fahrenheit", "kelvin"]},
    "days": {"type": "integer", "minimum": 1, "maximum": 14},
    "include": {"type": "array", "items": {"$ref": "#/$defs/field"}, "maxItems": 8},
    "when": {"type": "string", "format": "date"},
    "station": {"type": "string", "pattern": "^[A-Z]{4}$"},
    "filters": {
      "type": "object",
      "properties": {
        "min_temperature": {"type": "number"},
        "max_temperature": {"type": "number"},
        "conditions": {"type": "array", "items": {"anyOf": [
          {"$ref": "#/$defs/field"}, {"type": "string", "maxLength": 32}]}}
      },
      "additionalProperties": false
    },
    "notify": {"type": "boolean"}
  },
  "required": ["location", "unit"],
  "additionalProperties": false,
  "$defs": {"field": {"type": "string", "enum": ["wind", "rain", "humidity", "uv", "pressure"]}}
})";

// Grammars right at each bound, and a tool-calling schema: accepted, and
// they sample. The times are printed, never checked.
TEST_F(GrammarBounds, InputsAtTheBoundsCompileAndSample) {
    kavio_LLM* handle = load("random.gguf");
    ASSERT_NE(handle, nullptr);
    struct AtBound {
        const char* name;
        // True sends text as a JSON Schema, false as a grammar.
        bool schema;
        std::string text;
    };
    // The counts include what the builders add: 4095 chained rules plus root make 4096, and 1024
    // links make 1024 $ref entries. The repetition case has 999 characters times 1000, so 999000
    // elements, just under the bound of 1048576.
    const std::vector<AtBound> cases = {
        {"parentheses 256 deep", false, nested_parens(256)},
        {"16384 alternatives", false, alternatives(16384)},
        {"chain of 4096 rules", false, rule_chain(4095)},
        {"repetitions expanding to about 1000000 elements", false,
         "root ::= \"" + std::string(999, 'a') + "\"{1000}\n"},
        {"tool-calling schema", true, kToolSchema},
        {"items 64 deep", true, nested_items(64)},
        {"256 optional properties", true, object_with(256, "{\"type\": \"boolean\"}")},
        {"chain of 1024 $ref", true, ref_chain(1024)},
        {"enum of 4096 values", true, enum_of(4096)},
    };
    for (const AtBound& input : cases) {
        SCOPED_TRACE(input.name);
        clear_log();
        // The conditional below names one of two fields of the same type, so the assignment goes
        // to the chosen field itself. The text lives in cases and outlasts the request.
        kavio_SamplerConfig config{};
        (input.schema ? config.json_schema : config.grammar) = input.text.c_str();
        // The measured span covers compiling the grammar and sampling up to eight tokens, but not
        // building the text or loading the model.
        const auto start = std::chrono::steady_clock::now();
        const Generation g = generate(handle, constrained(&config, 8));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("[ timing ] %s: %.2f s for %s\n", input.name, seconds,
                    (std::to_string(g.output.generated_tokens) + " tokens").c_str());
        EXPECT_EQ(g.status, KAVIO_OK) << captured_text();
        // The next case reuses this handle and must not continue from the tokens generated here.
        ASSERT_EQ(kavio_llm_reset(handle), KAVIO_OK);
    }
}

}  // namespace
}  // namespace llama_e2e
