// Text to token ids and back with a model's vocabulary: the one tokenizer
// call that generation, embeddings and the tokenize entry points share, the
// detokenizer behind kavio_llm_detokenize, and the hand-over of ids to the
// caller's C heap.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <llama.h>

#include "kavio/kavio.h"

namespace kavio::llama_plugin {

// The byte offset of the first four-byte sequence in text that decodes to a
// code point above U+10FFFF (F4 90..BF .. .., F5..F7 .. .. ..), which
// llama.cpp's tokenizers decode and then cannot encode again (they throw);
// npos when there is none. Other ill-formed bytes are no problem to them.
size_t beyond_unicode_at(std::string_view text);

// Splits text into tokens with llama_tokenize (add_special: BOS/CLS/SEP/EOS
// as the vocabulary prescribes; parse_special: special-token text becomes its
// token). KAVIO_OK; INVALID_ARGUMENT with an error line naming the byte
// offset for a character beyond U+10FFFF (beyond_unicode_at); or
// KAVIO_ERROR_TOKENIZE (out empty) when the text is too long for llama.cpp's
// int32 lengths or llama.cpp fails.
int32_t tokenize_text(const llama_vocab* vocab, std::string_view text, bool add_special,
                      bool parse_special, std::vector<llama_token>& out);

// The text of ids with llama_detokenize, special tokens rendered when
// render_special is set (else dropped), cleaned to valid UTF-8 without NUL
// bytes (cleaned_utf8). An id outside the vocabulary is INVALID_ARGUMENT with
// a log line (prefix who) naming its index and value; a text that would pass
// llama.cpp's int32 lengths is INVALID_ARGUMENT too.
int32_t detokenize_ids(const llama_vocab* vocab, const int32_t* ids, int32_t count,
                       bool render_special, const char* who, std::string& out);

// Fills output with a malloc'd copy of tokens (NULL when there are none).
// KAVIO_OK or KAVIO_ERROR_OUT_OF_MEMORY.
int32_t hand_out_tokens(const std::vector<llama_token>& tokens, kavio_TokenizeOutput* output);

// The tokenize entry points of a handle: checks input (as the runtime does),
// tokenizes with the request's flags and hands out the ids.
int32_t tokenize_request(const llama_vocab* vocab, const kavio_TokenizeInput* input,
                         kavio_TokenizeOutput* output, const char* who);

}  // namespace kavio::llama_plugin
