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

# Patches applied to ggml sources at configure time. The pinned sources stay
# untouched (the cache is shared): the named files are copied into
# build/patched/<name>, patched there at every configure, and compiled in
# place of the originals; the original directory stays on the include path for
# the headers the copies do not replace (a copied header is found first by the
# copies, which include it by a quoted name).
find_program(KAVIO_PATCH patch REQUIRED)
function(kavio_patch_ggml_sources target name source_dir patch_file)
  set(patched_dir "${CMAKE_BINARY_DIR}/patched/${name}")
  set(staging_dir "${CMAKE_BINARY_DIR}/patched/${name}-staging")
  set(files ${ARGN})
  file(REMOVE_RECURSE "${staging_dir}")
  foreach(file IN LISTS files)
    file(COPY "${source_dir}/${file}" DESTINATION "${staging_dir}")
  endforeach()
  execute_process(
    COMMAND "${KAVIO_PATCH}" --batch --forward --silent -p1 -d "${staging_dir}" -i "${patch_file}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot apply ${patch_file} to ${source_dir}:\n${output}")
  endif()
  # Written (with a new time) only when their text changed, so that a
  # configure rebuilds them then and only then.
  foreach(file IN LISTS files)
    file(READ "${staging_dir}/${file}" new_text)
    set(old_text "")
    if(EXISTS "${patched_dir}/${file}")
      file(READ "${patched_dir}/${file}" old_text)
    endif()
    if(NOT new_text STREQUAL old_text)
      file(WRITE "${patched_dir}/${file}" "${new_text}")
    endif()
  endforeach()
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${patch_file}")
  get_target_property(sources ${target} SOURCES)
  foreach(file IN LISTS files)
    list(TRANSFORM sources REPLACE "^(.*/)?${file}$" "${patched_dir}/${file}")
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${sources})
  target_include_directories(${target} PRIVATE "${source_dir}")
  message(STATUS "ggml sources patched: ${patched_dir}")
endfunction()

# ggml's RPC client aborts the host process when a server cannot be reached or
# its connection drops mid-call (GGML_ABORT on every failed send or receive),
# and a send to a closed connection raises SIGPIPE. cmake/patches/
# ggml_rpc_lost_server.patch makes such a connection "lost" instead: its calls
# complete at once with zeroed answers (no devices, no buffer), graph
# computations on it return GGML_STATUS_FAILED (llama_decode returns -3), sends
# use MSG_NOSIGNAL, connecting gives up after 10 s, and the registry's proc
# "ggml_backend_rpc_lost_connections" counts such connections; freeing an
# event also frees its record, which leaked once per event.
kavio_patch_ggml_sources(ggml-rpc ggml-rpc "${KAVIO_LLAMA_CPP_SOURCE}/ggml/src/ggml-rpc"
  "${PROJECT_SOURCE_DIR}/cmake/patches/ggml_rpc_lost_server.patch" ggml-rpc.cpp transport.cpp)

# ggml's CPU flash attention for fewer queries than its 64-row tile (a chat's
# next turn, batched or speculative decode, single-token decode).
#
# Why it is slow there: below 64 queries the tiled kernel is not used and
# every query row walks the cache one position at a time (the _one_chunk
# function): per row and position a vec_dot call over the key width ending in
# a horizontal sum, a scalar expf, a branch on the running maximum, and an
# FP16 multiply-add of the value row into an FP16 accumulator (widen, FMA,
# narrow and store per value, and a rounding that grows with the depth).
# Query heads sharing a key/value head read and convert the same rows again.
# The plain path does the same dot products, but a vectorised softmax and long
# FP32 dot products over V. Single-query decode on 512 or more positions takes
# the split-KV path instead, which gives each thread an equal share of the
# positions for all heads (ignoring that the padded tail of the cache is
# masked, so the last threads have less to do), still walks them one at a time
# as above, and adds a barrier and a reduction per head: the threads only
# split the same slow walk.
#
# cmake/patches/ggml_cpu_flash_attn_small_batch.patch adds a small-batch
# kernel for 1 to 63 queries: the query rows that read one key/value head
# (grouped heads times queries, up to 64) are evaluated together over tiles of
# 64 positions: the scores straight from the FP16 key rows, 16 pairs of a row
# and a position at a time with one transposing reduction of their sums (with
# AVX-512; elsewhere dot products below 8 rows and the tiled kernel's GEMM on
# a transposed FP32 key tile above), tiles masked for every row skipped, one
# vectorised online-softmax update per row and tile, and the value tile
# converted to FP32 once for all rows and accumulated into FP32 with the tiled
# kernel's GEMM (a single row adds the FP16 value rows straight into its FP32
# accumulator). Work units
# (row tiles, split into chunks of at least 256 positions when there are
# fewer than two per thread) are handed out dynamically, and chunk partials
# are combined after a barrier; the graph plan sizes the work buffer for them.
# KAVIO_FLASH_ATTN_KERNEL=upstream selects ggml's own kernels at run time (for
# benchmarks against them; read at every evaluation).
kavio_patch_ggml_sources(ggml-cpu ggml-cpu "${KAVIO_LLAMA_CPP_SOURCE}/ggml/src/ggml-cpu"
  "${PROJECT_SOURCE_DIR}/cmake/patches/ggml_cpu_flash_attn_small_batch.patch" ops.cpp ops.h ggml-cpu.c)
