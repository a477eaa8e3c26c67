// The chat template of the "oracle_jinja" fixture: the oracle model (see
// oracle_chain.hpp, BOS added when tokenizing) with a Jinja template that
// llama.cpp's built-in chat formats do not recognise, so only a Jinja engine
// renders it. It loops over the messages, branches on the role, emits
// bos_token and eos_token, and raises an exception for any role but system,
// user and assistant.
#pragma once

namespace kavio::fixtures {

inline constexpr const char* kJinjaChatTemplate =
    "{{- bos_token -}}"
    "{%- for message in messages -%}"
    "{%- if message['role'] == 'system' -%}"
    "{{- '## rules\\n' + message['content'] + '\\n' -}}"
    "{%- elif message['role'] == 'user' -%}"
    "{{- '## ask\\n' + message['content'] + '\\n' -}}"
    "{%- elif message['role'] == 'assistant' -%}"
    "{{- '## reply\\n' + message['content'] + eos_token + '\\n' -}}"
    "{%- else -%}"
    "{{- raise_exception('no turn for the role ' + message['role']) -}}"
    "{%- endif -%}"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{- '## reply\\n' -}}{%- endif -%}";

}  // namespace kavio::fixtures
