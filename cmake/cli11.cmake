# CLI11, with which the command-line tools read their arguments: Debian's libcli11-dev,
# header-only (scripts/deps.sh installs it). A cross build for Windows takes the same
# headers: the folder CLI/ alone, copied from the build machine into the build tree, so that
# none of the build machine's other headers comes into a Windows compile.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(CLI11 2.1 CONFIG QUIET)
  if(NOT CLI11_FOUND)
    message(FATAL_ERROR "CLI11 was not found: install libcli11-dev (scripts/deps.sh)")
  endif()
else()
  find_path(QVT_CLI11_INCLUDE_DIR CLI/CLI.hpp PATHS /usr/include
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT QVT_CLI11_INCLUDE_DIR)
    message(FATAL_ERROR "CLI11 was not found in /usr/include: install libcli11-dev (scripts/deps.sh)")
  endif()
  set(qvt_cli11_copy ${CMAKE_BINARY_DIR}/cli11/include)
  file(REMOVE_RECURSE ${qvt_cli11_copy})
  file(COPY ${QVT_CLI11_INCLUDE_DIR}/CLI DESTINATION ${qvt_cli11_copy})
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${qvt_cli11_copy})
endif()
