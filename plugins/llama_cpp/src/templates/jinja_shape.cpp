/*
 * Goes through the lexer's tokens once, keeping the number of open blocks and, within a tag, of
 * open brackets and tokens, and returns a message at the first limit passed. Blocks and brackets
 * share one nesting limit. Unbalanced tags are tolerated here, not reported.
 */
#include "templates/jinja_shape.hpp"

#include <string_view>

namespace kavio::llama_plugin {
namespace {

// "set" is missing because only its form without a top-level '=' opens a block, which the caller
// decides.
bool opens_block(std::string_view name) {
    return name == "if" || name == "for" || name == "macro" || name == "call" || name == "filter" ||
           name == "generation";
}

// Names are not paired: any closing tag ends the innermost open block.
bool closes_block(std::string_view name) {
    return name == "endif" || name == "endfor" || name == "endmacro" || name == "endcall" ||
           name == "endfilter" || name == "endset" || name == "endgeneration";
}

}  // namespace

std::string check_jinja_shape(const std::vector<jinja::token>& tokens) {
    // One entry per open block: 1, plus one for each elif of an if, which
    // the engine nests as an if inside the else branch.
    std::vector<std::size_t> blocks;
    // The sum of the entries in blocks: an if with two elif tags counts 3, and its endif takes off
    // all 3.
    std::size_t block_depth = 0;
    bool in_tag = false;
    bool statement = false;
    std::size_t tag_tokens = 0;
    std::size_t brackets = 0;
    std::string_view keyword;  // the statement's first word
    bool assigns = false;      // the statement has a top-level '='
    for (const jinja::token& t : tokens) {
        switch (t.t) {
        case jinja::token::open_statement:
        case jinja::token::open_expression:
            in_tag = true;
            statement = t.t == jinja::token::open_statement;
            tag_tokens = 0;
            brackets = 0;
            keyword = {};
            assigns = false;
            continue;
        case jinja::token::close_statement:
            if (statement) {
                // Decided at the end of the tag, when it is known whether a '=' came: {% set x = 1
                // %} opens nothing, {% set x %} does.
                if (opens_block(keyword) || (keyword == "set" && !assigns)) {
                    blocks.push_back(1);
                    ++block_depth;
                } else if (keyword == "elif" && !blocks.empty()) {
                    ++blocks.back();
                    ++block_depth;
                } else if (closes_block(keyword) && !blocks.empty()) {
                    block_depth -= blocks.back();
                    blocks.pop_back();
                }
                if (block_depth > kMaxJinjaNesting) {
                    return "blocks nest deeper than " + std::to_string(kMaxJinjaNesting) + " levels";
                }
            }
            in_tag = false;
            continue;
        case jinja::token::close_expression:
            in_tag = false;
            continue;
        default:
            break;
        }
        if (!in_tag) continue;
        if (++tag_tokens > kMaxJinjaTagTokens) {
            return "a tag holds more than " + std::to_string(kMaxJinjaTagTokens) + " tokens";
        }
        // The view points into tokens, which outlives it.
        if (statement && tag_tokens == 1 && t.t == jinja::token::identifier) keyword = t.value;
        // A '=' inside brackets only names an argument, as in {% set x | indent(width=2) %}, which
        // still opens a block.
        if (t.t == jinja::token::equals && brackets == 0) assigns = true;
        if (t.t == jinja::token::open_paren || t.t == jinja::token::open_square_bracket ||
            t.t == jinja::token::open_curly_bracket) {
            // With 100 blocks open, 28 brackets pass and the 29th is refused.
            if (++brackets + block_depth > kMaxJinjaNesting) {
                return "brackets and blocks nest deeper than " + std::to_string(kMaxJinjaNesting) + " levels";
            }
        } else if ((t.t == jinja::token::close_paren || t.t == jinja::token::close_square_bracket ||
                    t.t == jinja::token::close_curly_bracket) &&
                   brackets > 0) {
            // Reached only above zero, since the unsigned count would wrap on a stray closing
            // bracket.
            --brackets;
        }
    }
    return {};
}

}  // namespace kavio::llama_plugin
