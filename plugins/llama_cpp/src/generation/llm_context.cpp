// The context text handles share (llm_context.hpp): its sequence ids.
#include "generation/llm_context.hpp"

namespace kavio::llama_plugin {

LlmContext::~LlmContext() {
    context.reset();  // before the model it was made on
    model.reset();
}

std::optional<llama_seq_id> LlmContext::take_sequence() {
    for (size_t i = 0; i < taken.size(); ++i) {
        if (!taken[i]) {
            taken[i] = true;
            return static_cast<llama_seq_id>(i);
        }
    }
    return std::nullopt;
}

void LlmContext::give_back(llama_seq_id seq) noexcept {
    if (seq < 0 || static_cast<size_t>(seq) >= taken.size()) return;
    if (context) llama_memory_seq_rm(llama_get_memory(context.get()), seq, -1, -1);
    taken[static_cast<size_t>(seq)] = false;
}

}  // namespace kavio::llama_plugin
