# Sets KAVIO_LLAMA_CPP_SOURCE, the pinned llama.cpp sources (the plugin's
# build, and the vendored HTTP and JSON headers other targets use).
#
# KAVIO_LLAMA_CPP_DIR points at llama.cpp sources; when empty the pinned
# release is fetched into the machine-wide cache by scripts/fetch_llama_cpp.sh.
if(DEFINED KAVIO_LLAMA_CPP_SOURCE)
  return()
endif()
set(KAVIO_LLAMA_CPP_DIR "" CACHE PATH "llama.cpp sources (empty: the pinned release from the cache)")

if(NOT KAVIO_LLAMA_CPP_DIR)
  execute_process(
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/fetch_llama_cpp.sh"
    OUTPUT_VARIABLE fetched
    RESULT_VARIABLE fetch_status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT fetch_status EQUAL 0 OR NOT EXISTS "${fetched}/CMakeLists.txt")
    message(FATAL_ERROR "cannot fetch the pinned llama.cpp (scripts/fetch_llama_cpp.sh)")
  endif()
  set(KAVIO_LLAMA_CPP_SOURCE "${fetched}")
else()
  set(KAVIO_LLAMA_CPP_SOURCE "${KAVIO_LLAMA_CPP_DIR}")
endif()
message(STATUS "llama.cpp sources: ${KAVIO_LLAMA_CPP_SOURCE}")
