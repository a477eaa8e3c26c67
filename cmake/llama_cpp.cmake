# Adds the pinned llama.cpp sources and builds only the libraries the plugin
# links: llama, ggml, mtmd and llama-common (shared, native CPU flags, no
# tools, examples, tests, server or network features).
#
# KAVIO_LLAMA_CPP_DIR points at llama.cpp sources; when empty the pinned
# release is fetched into the machine-wide cache by scripts/fetch_llama_cpp.sh.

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

set(BUILD_SHARED_LIBS ON)
foreach(off LLAMA_BUILD_TESTS LLAMA_BUILD_TOOLS LLAMA_BUILD_EXAMPLES LLAMA_BUILD_SERVER
            LLAMA_BUILD_APP LLAMA_BUILD_UI LLAMA_OPENSSL LLAMA_SUBPROCESS LLAMA_LLGUIDANCE
            LLAMA_CURL LLAMA_ALL_WARNINGS LLAMA_TOOLS_INSTALL LLAMA_TESTS_INSTALL
            GGML_BACKEND_DL)
  set(${off} OFF CACHE BOOL "" FORCE)
endforeach()
foreach(on LLAMA_BUILD_COMMON LLAMA_BUILD_MTMD GGML_NATIVE)
  set(${on} ON CACHE BOOL "" FORCE)
endforeach()

add_subdirectory("${KAVIO_LLAMA_CPP_SOURCE}" "${CMAKE_BINARY_DIR}/llama.cpp" EXCLUDE_FROM_ALL SYSTEM)
unset(BUILD_SHARED_LIBS)
