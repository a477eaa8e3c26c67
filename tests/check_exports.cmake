# Fails unless LIBRARY's dynamic symbol table defines exactly the C interface,
# including the plugin services of plugin.h (kavio_log_line, kavio_note_error_line).
set(expected
  kavio_deinit kavio_embedding_cancel kavio_embedding_create kavio_embedding_destroy kavio_embedding_encode
  kavio_embedding_encode_text kavio_embedding_get_runtime_stats kavio_embedding_rerank
  kavio_embedding_tokenize kavio_free kavio_get_device_list
  kavio_get_error_message kavio_get_plugin_list kavio_get_plugin_modalities
  kavio_get_plugin_version kavio_init kavio_last_error_message kavio_llm_apply_chat_template
  kavio_llm_cancel kavio_llm_chat kavio_llm_create kavio_llm_create_sequence kavio_llm_destroy kavio_llm_detokenize kavio_llm_generate kavio_llm_get_model_info
  kavio_llm_get_runtime_stats kavio_llm_load_kv_cache kavio_llm_reset kavio_llm_save_kv_cache
  kavio_llm_set_logit_bias kavio_llm_tokenize
  kavio_log kavio_log_level kavio_log_line kavio_note_error_line kavio_register_plugin kavio_resolve_device kavio_set_log
  kavio_set_progress kavio_version kavio_vlm_apply_chat_template kavio_vlm_cancel kavio_vlm_chat kavio_vlm_create
  kavio_vlm_create_sequence kavio_vlm_destroy kavio_vlm_generate kavio_vlm_get_capabilities kavio_vlm_get_runtime_stats kavio_vlm_reset
  kavio_vlm_set_logit_bias)
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(found)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* ([^ ]+)$" "\\1" name "${line}")
  list(APPEND found ${name})
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  set(extra ${found})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${found})
  message(FATAL_ERROR "exports differ from the C interface\n  extra: ${extra}\n  missing: ${missing}")
endif()
list(LENGTH found n)
message(STATUS "libkavio exports exactly the ${n} symbols of the C interface")
