#include "checks/grammar_bounds.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "checks/json_shape.hpp"
#include "kavio/logging.hpp"

namespace kavio::llama_plugin {
namespace {

// llama.cpp turns a repetition bound above this into "unbounded" and
// refuses a minimum above it.
constexpr uint64_t kLlamaRepetitionLimit = 2000;
// Counts saturate here, far above every bound, so sums cannot wrap.
constexpr uint64_t kSaturated = uint64_t(1) << 40;

uint64_t add(uint64_t a, uint64_t b) { return std::min(a + std::min(b, kSaturated), kSaturated); }
uint64_t mul(uint64_t a, uint64_t b) {
    a = std::min(a, kSaturated);
    b = std::min(b, kSaturated);
    return a == 0 || b <= kSaturated / a ? std::min(a * b, kSaturated) : kSaturated;
}

bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The shape of a GBNF text as llama.cpp's parser will build it, read in one
// pass without recursion. Strings, character classes, tokens and comments
// are skipped whole, so brackets inside them do not count.
class GbnfScan {
public:
    explicit GbnfScan(std::string_view text) : text_(text) {}

    // False with the log line written when a bound is broken.
    bool run(const char* what) {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '#') {
                while (at_ < text_.size() && text_[at_] != '\n' && text_[at_] != '\r') ++at_;
            } else if (c == '"' || c == '[') {
                symbol(skip_quoted(c == '"' ? '"' : ']'));
            } else if (c == '<') {
                while (at_ < text_.size() && text_[at_] != '>') ++at_;
                ++at_;
                symbol(1);
            } else if (c == '(') {
                ++depth_;
                if (depth_ > kMaxGrammarNesting) {
                    KAVIO_ERROR("llama_cpp: {} nests deeper than {} levels", what, kMaxGrammarNesting);
                    return false;
                }
                rules_ = add(rules_, 1);
                alternatives_ = add(alternatives_, 1);
                ++at_;
            } else if (c == ')') {
                if (depth_ > 0) --depth_;
                ++at_;
                symbol(1);
            } else if (c == '|') {
                alternatives_ = add(alternatives_, 1);
                ++at_;
            } else if (text_.compare(at_, 3, "::=") == 0) {
                rules_ = add(rules_, 1);
                alternatives_ = add(alternatives_, 1);
                last_ = 0;
                at_ += 3;
            } else if (c == '*' || c == '+') {
                ++at_;
                repeat(c == '+' ? 1 : 0, kSaturated);
            } else if (c == '?') {
                ++at_;
                repeat(0, 1);
            } else if (c == '{') {
                uint64_t min = 0;
                uint64_t max = 0;
                if (!read_bounds(min, max)) break;  // malformed: llama.cpp refuses it
                if (max < min) {
                    KAVIO_ERROR("llama_cpp: {} repeats at most {} times but at least {}", what, max, min);
                    return false;
                }
                repeat(min, max);
            } else if (is_word(c)) {
                while (at_ < text_.size() && is_word(text_[at_])) ++at_;
                symbol(1);
            } else {
                if (c == '.') symbol(1);
                ++at_;
            }
        }
        if (rules_ > kMaxGrammarRules) {
            KAVIO_ERROR("llama_cpp: {} has more than {} rules", what, kMaxGrammarRules);
            return false;
        }
        if (alternatives_ > kMaxGrammarAlternatives) {
            KAVIO_ERROR("llama_cpp: {} has more than {} alternatives", what, kMaxGrammarAlternatives);
            return false;
        }
        if (elements_ > kMaxGrammarElements) {
            KAVIO_ERROR("llama_cpp: {} expands to more than {} elements", what, kMaxGrammarElements);
            return false;
        }
        return true;
    }

private:
    // Skips a string or character class from its opening character; returns
    // its length in bytes, an upper bound of its elements.
    uint64_t skip_quoted(char close) {
        const size_t start = ++at_;
        while (at_ < text_.size() && text_[at_] != close) at_ += text_[at_] == '\\' ? 2 : 1;
        const size_t end = std::min(at_, text_.size());
        ++at_;
        return end - start;
    }

    void symbol(uint64_t size) {
        last_ = size;
        elements_ = add(elements_, size);
    }

    // Reads "{m}", "{m,}" or "{m,n}"; an open maximum is kSaturated.
    bool read_bounds(uint64_t& min, uint64_t& max) {
        ++at_;
        skip_spaces();
        if (!read_number(min)) return false;
        skip_spaces();
        max = min;
        if (at_ < text_.size() && text_[at_] == ',') {
            ++at_;
            skip_spaces();
            if (!read_number(max)) max = kSaturated;
            skip_spaces();
        }
        if (at_ >= text_.size() || text_[at_] != '}') return false;
        ++at_;
        return true;
    }

    bool read_number(uint64_t& value) {
        const size_t start = at_;
        value = 0;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            value = std::min(value * 10 + uint64_t(text_[at_] - '0'), kSaturated);
            ++at_;
        }
        return at_ > start;
    }

    void skip_spaces() {
        while (at_ < text_.size() && is_space(text_[at_])) ++at_;
    }

    // What llama.cpp writes for a repetition of the last symbol: min - 1
    // copies in place and one helper rule per optional copy (one in all for
    // an open maximum), each holding the symbol again.
    void repeat(uint64_t min, uint64_t max) {
        const bool open = max > kLlamaRepetitionLimit;
        const uint64_t optional = open ? 1 : max - min;
        rules_ = add(rules_, optional);
        elements_ = add(elements_, mul(last_, min > 0 ? min - 1 : 0));
        elements_ = add(elements_, mul(add(last_, 3), optional));
        last_ = add(mul(last_, std::max<uint64_t>(min, 1)), 1);
    }

    std::string_view text_;
    size_t at_ = 0;
    size_t depth_ = 0;
    uint64_t rules_ = 0;
    uint64_t alternatives_ = 0;
    uint64_t elements_ = 0;
    uint64_t last_ = 0;  // elements of the last symbol, for a repetition after it
};

// Measures a JSON text before it is parsed, in one pass without recursion
// (scan_json): bracket nesting, entries per object (nlohmann's ordered
// objects insert in time linear in their size, so a wide object parses in
// quadratic time) and values in all.
bool json_text_within_bounds(std::string_view text) {
    struct Bounds {
        std::vector<size_t> entries;  // per open bracket
        size_t values = 0;
        bool open(bool, size_t depth) {
            if (depth > kMaxSchemaNesting) {
                KAVIO_ERROR("llama_cpp: JSON Schema nests deeper than {} levels", kMaxSchemaNesting);
                return false;
            }
            entries.push_back(0);
            return true;
        }
        bool close() {
            if (!entries.empty()) entries.pop_back();
            return true;
        }
        bool entry(bool object, size_t) {
            if (object && ++entries.back() > kMaxSchemaObjectEntries) {
                KAVIO_ERROR("llama_cpp: JSON Schema object has more than {} entries", kMaxSchemaObjectEntries);
                return false;
            }
            if (++values > kMaxSchemaNodes) {
                KAVIO_ERROR("llama_cpp: JSON Schema has more than {} values", kMaxSchemaNodes);
                return false;
            }
            return true;
        }
    } bounds;
    return scan_json(text, bounds);
}

// Walks a parsed schema with an explicit stack and checks the per-object,
// per-enum, per-pattern and $ref bounds.
bool schema_shape_within_bounds(const common_json& schema) {
    std::vector<const common_json*> pending{&schema};
    size_t refs = 0;
    while (!pending.empty()) {
        const common_json& node = *pending.back();
        pending.pop_back();
        if (node.is_array()) {
            for (size_t i = 0; i < node.size(); ++i) pending.push_back(&node.at(i));
            continue;
        }
        if (!node.is_object()) continue;
        if (node.contains("properties") && node.at("properties").is_object() &&
            node.at("properties").size() > kMaxSchemaProperties) {
            KAVIO_ERROR("llama_cpp: JSON Schema object has more than {} properties", kMaxSchemaProperties);
            return false;
        }
        if (node.contains("enum") && node.at("enum").is_array() &&
            node.at("enum").size() > kMaxSchemaEnumValues) {
            KAVIO_ERROR("llama_cpp: JSON Schema enum has more than {} values", kMaxSchemaEnumValues);
            return false;
        }
        if (node.contains("pattern") && node.at("pattern").is_string() &&
            node.at("pattern").get<std::string>().size() > kMaxSchemaPatternBytes) {
            KAVIO_ERROR("llama_cpp: JSON Schema pattern is longer than {} bytes", kMaxSchemaPatternBytes);
            return false;
        }
        if (node.contains("$ref") && ++refs > kMaxSchemaRefs) {
            KAVIO_ERROR("llama_cpp: JSON Schema has more than {} $ref entries", kMaxSchemaRefs);
            return false;
        }
        for (const auto& entry : node.items()) pending.push_back(&entry.value());
    }
    return true;
}

}  // namespace

bool grammar_within_bounds(std::string_view text, const char* what) {
    if (text.size() > kMaxGrammarTextBytes) {
        KAVIO_ERROR("llama_cpp: {} is larger than {} bytes", what, kMaxGrammarTextBytes);
        return false;
    }
    return GbnfScan(text).run(what);
}

bool parse_bounded_schema(std::string_view text, common_json& schema) {
    if (text.size() > kMaxGrammarTextBytes) {
        KAVIO_ERROR("llama_cpp: JSON Schema is larger than {} bytes", kMaxGrammarTextBytes);
        return false;
    }
    if (!json_text_within_bounds(text)) return false;
    try {
        schema = common_json::parse(std::string(text));
    } catch (const std::exception& e) {
        KAVIO_ERROR("llama_cpp: JSON Schema rejected: {}", e.what());
        return false;
    }
    return schema_shape_within_bounds(schema);
}

}  // namespace kavio::llama_plugin
