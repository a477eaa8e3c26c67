# Install rules. `cmake --install <build> --prefix P` lays out a prefix that
# works as it is, without environment variables:
#   P/lib/libkavio.so*                   the runtime
#   P/lib/llama_cpp/libkavio_plugin.so   the plugin, found by the runtime next
#                                        to itself, with the llama.cpp shared
#                                        libraries it needs beside it
#   P/bin/kavio                          the command
#   P/bin/kavio-rpc-server               the RPC server companion, which
#                                        loads ggml from lib/llama_cpp
#   P/include/kavio/                     kavio.h, plugin.h and logging.hpp (for C++ plugins)
#   P/lib/cmake/kavio/                   find_package(kavio) -> kavio::kavio
#   P/lib/pkgconfig/kavio.pc
# RUNPATHs are relative to $ORIGIN, so the prefix can be moved as a whole.
# The libraries alone (libkavio and the plugin directory) are the component
# "runtime": `cmake --install <build> --component runtime --prefix P`, which
# scripts/python_env.sh uses to put them into the Python package.

include(CMakePackageConfigHelpers)

set(KAVIO_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/kavio")
set(KAVIO_INSTALL_PLUGINDIR "${CMAKE_INSTALL_LIBDIR}/llama_cpp")

# The runtime with its SONAME link and development link, and the public C
# headers (backend.hpp is shared by the two libraries' sources, not public).
install(TARGETS kavio
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime)
install(FILES
  "${PROJECT_SOURCE_DIR}/include/kavio/kavio.h"
  "${PROJECT_SOURCE_DIR}/include/kavio/plugin.h"
  "${PROJECT_SOURCE_DIR}/include/kavio/logging.hpp"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/kavio")

install(TARGETS kavio_cli RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
if(TARGET kavio_rpc_server)
  set_target_properties(kavio_rpc_server PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${KAVIO_INSTALL_PLUGINDIR}")
  install(TARGETS kavio_rpc_server RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()

# The plugin and the llama.cpp libraries it loads (llama, llama-common, mtmd,
# ggml, ggml-base and every ggml backend built in). They all sit in the
# plugin's directory: the plugin finds them and libkavio one level up through
# its RUNPATH, and they find each other through theirs. The development links
# (libllama.so, ...) are left out: nothing links against them from here.
if(TARGET kavio_plugin)
  set_target_properties(kavio_plugin PROPERTIES INSTALL_RPATH "$ORIGIN:$ORIGIN/..")
  install(TARGETS kavio_plugin LIBRARY DESTINATION "${KAVIO_INSTALL_PLUGINDIR}" COMPONENT runtime)
  set(kavio_llama_libraries llama llama-common mtmd ggml ggml-base ${GGML_AVAILABLE_BACKENDS})
  list(REMOVE_DUPLICATES kavio_llama_libraries)
  foreach(library IN LISTS kavio_llama_libraries)
    if(NOT TARGET ${library})
      continue()
    endif()
    # Headers are not installed (llama.cpp marks some for its own install).
    set_target_properties(${library} PROPERTIES INSTALL_RPATH "$ORIGIN" PUBLIC_HEADER "" PRIVATE_HEADER "")
    install(TARGETS ${library}
      LIBRARY DESTINATION "${KAVIO_INSTALL_PLUGINDIR}" NAMELINK_SKIP COMPONENT runtime
      RUNTIME DESTINATION "${KAVIO_INSTALL_PLUGINDIR}" COMPONENT runtime)
  endforeach()
endif()

# CMake package: an imported target for the installed runtime, located
# relative to the package files.
set(KAVIO_LIBRARY_FILE
  "${CMAKE_SHARED_LIBRARY_PREFIX}kavio${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION}")
set(KAVIO_LIBRARY_SONAME
  "${CMAKE_SHARED_LIBRARY_PREFIX}kavio${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR}")
configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/kavioConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/package/kavioConfig.cmake"
  INSTALL_DESTINATION "${KAVIO_INSTALL_CMAKEDIR}"
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/package/kavioConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/package/kavioConfig.cmake"
  "${PROJECT_BINARY_DIR}/package/kavioConfigVersion.cmake"
  DESTINATION "${KAVIO_INSTALL_CMAKEDIR}")

# pkg-config file; its prefix is found relative to the file itself.
file(RELATIVE_PATH KAVIO_PC_PREFIX_FROM_PCFILEDIR
  "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file("${PROJECT_SOURCE_DIR}/cmake/kavio.pc.in" "${PROJECT_BINARY_DIR}/package/kavio.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/package/kavio.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
