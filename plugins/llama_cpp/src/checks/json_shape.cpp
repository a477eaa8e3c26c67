/*
 * Folds the scan_json callbacks into the deepest nesting and the outermost entry count, with a
 * visitor that never stops the scan.
 */
#include "checks/json_shape.hpp"

#include <algorithm>

namespace kavio::llama_plugin {

JsonShape measure_json(std::string_view text) {
    struct Measure {
        JsonShape shape;
        bool open(bool, std::size_t depth) {
            shape.depth = std::max(shape.depth, depth);
            return true;
        }
        bool close() { return true; }
        bool entry(bool, std::size_t depth) {
            // [1,[2,3]] gives 2 entries here and depth 2.
            if (depth == 1) ++shape.top_entries;
            return true;
        }
    } measure;
    scan_json(text, measure);
    return measure.shape;
}

}  // namespace kavio::llama_plugin
