# Adds the pinned llama.cpp sources and builds only the libraries the plugin
# links: llama, ggml, mtmd and llama-common (shared, native CPU flags, no
# tools, examples, tests, server or network features), with ggml's RPC backend
# (patched below) for devices on other machines.
# The sources come from llama_cpp_source.cmake.

include(${CMAKE_CURRENT_LIST_DIR}/llama_cpp_source.cmake)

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
foreach(on LLAMA_BUILD_COMMON LLAMA_BUILD_MTMD GGML_NATIVE GGML_RPC)
  set(${on} ON CACHE BOOL "" FORCE)
endforeach()

add_subdirectory("${KAVIO_LLAMA_CPP_SOURCE}" "${CMAKE_BINARY_DIR}/llama.cpp" EXCLUDE_FROM_ALL SYSTEM)
unset(BUILD_SHARED_LIBS)

# ggml marks GGML_USE_RPC public, but only its own backend registry reads it
# (to register the RPC backend): kept private, the compile lines of llama,
# mtmd, llama-common and our sources stay those of a build without RPC.
get_target_property(ggml_interface_definitions ggml INTERFACE_COMPILE_DEFINITIONS)
if(ggml_interface_definitions)
  list(REMOVE_ITEM ggml_interface_definitions GGML_USE_RPC)
  set_property(TARGET ggml PROPERTY INTERFACE_COMPILE_DEFINITIONS ${ggml_interface_definitions})
endif()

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

# ggml's RPC client aborts the host process when a server cannot be reached or
# its connection drops mid-call (GGML_ABORT on every failed send or receive),
# and a send to a closed connection raises SIGPIPE. cmake/patches/
# ggml_rpc_lost_server.patch makes such a connection "lost" instead: its calls
# complete at once with zeroed answers (no devices, no buffer), graph
# computations on it return GGML_STATUS_FAILED (llama_decode returns -3), sends
# use MSG_NOSIGNAL, connecting gives up after 10 s, and the registry's proc
# "ggml_backend_rpc_lost_connections" counts such connections; freeing an
# event also frees its record, which leaked once per event. The pinned sources stay untouched (the cache is
# shared): the two files are copied into the build tree, patched there at
# every configure, and compiled in place of the originals.
set(rpc_source_dir "${KAVIO_LLAMA_CPP_SOURCE}/ggml/src/ggml-rpc")
set(rpc_patch "${PROJECT_SOURCE_DIR}/cmake/patches/ggml_rpc_lost_server.patch")
set(rpc_patched_dir "${CMAKE_BINARY_DIR}/patched/ggml-rpc")
set(rpc_staging_dir "${CMAKE_BINARY_DIR}/patched/ggml-rpc-staging")
set(rpc_patched_files ggml-rpc.cpp transport.cpp)
file(REMOVE_RECURSE "${rpc_staging_dir}")
foreach(name IN LISTS rpc_patched_files)
  file(COPY "${rpc_source_dir}/${name}" DESTINATION "${rpc_staging_dir}")
endforeach()
find_program(KAVIO_PATCH patch REQUIRED)
execute_process(
  COMMAND "${KAVIO_PATCH}" --batch --forward --silent -p1 -d "${rpc_staging_dir}" -i "${rpc_patch}"
  RESULT_VARIABLE rpc_patch_status
  OUTPUT_VARIABLE rpc_patch_output
  ERROR_VARIABLE rpc_patch_output)
if(NOT rpc_patch_status EQUAL 0)
  message(FATAL_ERROR "cannot apply ${rpc_patch} to ${rpc_source_dir}:\n${rpc_patch_output}")
endif()
# Written on (with a new time) when their text changed, so that a configure
# rebuilds them then and only then.
foreach(name IN LISTS rpc_patched_files)
  file(READ "${rpc_staging_dir}/${name}" rpc_new_text)
  set(rpc_old_text "")
  if(EXISTS "${rpc_patched_dir}/${name}")
    file(READ "${rpc_patched_dir}/${name}" rpc_old_text)
  endif()
  if(NOT rpc_new_text STREQUAL rpc_old_text)
    file(WRITE "${rpc_patched_dir}/${name}" "${rpc_new_text}")
  endif()
endforeach()
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${rpc_patch}")
get_target_property(rpc_sources ggml-rpc SOURCES)
foreach(name IN LISTS rpc_patched_files)
  list(TRANSFORM rpc_sources REPLACE "^(.*/)?${name}$" "${rpc_patched_dir}/${name}")
endforeach()
set_property(TARGET ggml-rpc PROPERTY SOURCES ${rpc_sources})
# The copies still include transport.h from the original directory.
target_include_directories(ggml-rpc PRIVATE "${rpc_source_dir}")
message(STATUS "ggml RPC client patched: ${rpc_patched_dir}")
