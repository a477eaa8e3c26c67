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

# llama.cpp's own server, only to compare `kavio serve` against it in
# bench/serve_bench.sh; its tools are configured then, and only the
# llama-server target is built on request (the tree is EXCLUDE_FROM_ALL).
option(KAVIO_BUILD_LLAMA_SERVER "Configure llama.cpp's llama-server target for the server benchmark" OFF)

set(BUILD_SHARED_LIBS ON)
set(llama_off LLAMA_BUILD_TESTS LLAMA_BUILD_EXAMPLES LLAMA_BUILD_APP LLAMA_BUILD_UI LLAMA_OPENSSL
              LLAMA_SUBPROCESS LLAMA_LLGUIDANCE LLAMA_CURL LLAMA_ALL_WARNINGS LLAMA_TOOLS_INSTALL
              LLAMA_TESTS_INSTALL GGML_BACKEND_DL)
if(KAVIO_BUILD_LLAMA_SERVER)
  set(LLAMA_BUILD_TOOLS ON CACHE BOOL "" FORCE)
  set(LLAMA_BUILD_SERVER ON CACHE BOOL "" FORCE)
else()
  list(APPEND llama_off LLAMA_BUILD_TOOLS LLAMA_BUILD_SERVER)
endif()
foreach(off IN LISTS llama_off)
  set(${off} OFF CACHE BOOL "" FORCE)
endforeach()
foreach(on LLAMA_BUILD_COMMON LLAMA_BUILD_MTMD GGML_NATIVE)
  set(${on} ON CACHE BOOL "" FORCE)
endforeach()

add_subdirectory("${KAVIO_LLAMA_CPP_SOURCE}" "${CMAKE_BINARY_DIR}/llama.cpp" EXCLUDE_FROM_ALL SYSTEM)
unset(BUILD_SHARED_LIBS)

# GCC's _tile_loadconfig declares that ldtilecfg reads 8 bytes of the 64-byte
# tile configuration, so the optimiser may drop the stores of the row counts
# and column sizes that ggml's AMX matmul builds on the stack before it (GCC
# 12 does at -O3 and -Os, i.e. in Release and MinSizeRel builds; RelWithDebInfo
# keeps them by chance). On a CPU with AMX the first multi-token matmul on
# Q4_0/Q8_0 weights then faults. Every ggml-cpu C++ source that loads a tile
# configuration is compiled with cmake/ggml_amx_tile_config.h force-included,
# which redefines the intrinsic with the full 64-byte operand: AMX stays on and
# the optimisation level stays that of the build type. Clang models the
# intrinsic as a builtin and needs nothing. KAVIO_GGML_AMX_TILE_CONFIG_OPTIONS
# holds the options (empty when not needed) for the check in tests/llama_build.
set(KAVIO_GGML_AMX_TILE_CONFIG_OPTIONS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(KAVIO_GGML_AMX_TILE_CONFIG_OPTIONS "-include${PROJECT_SOURCE_DIR}/cmake/ggml_amx_tile_config.h")
  set(ggml_src "${KAVIO_LLAMA_CPP_SOURCE}/ggml/src")
  file(GLOB_RECURSE ggml_cpu_sources "${ggml_src}/ggml-cpu/*.cpp")
  set(tile_config_users "")
  foreach(source IN LISTS ggml_cpu_sources)
    file(STRINGS "${source}" uses REGEX "_tile_loadconfig[ \t]*\\(" LIMIT_COUNT 1)
    if(uses)
      list(APPEND tile_config_users "${source}")
    endif()
  endforeach()
  if(tile_config_users)
    set_property(SOURCE ${tile_config_users} DIRECTORY "${ggml_src}"
                 APPEND PROPERTY COMPILE_OPTIONS ${KAVIO_GGML_AMX_TILE_CONFIG_OPTIONS})
  endif()
  list(LENGTH tile_config_users n_users)
  message(STATUS "ggml AMX tile configuration fixed in ${n_users} source(s)")
endif()
