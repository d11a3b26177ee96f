# Header-only libraries from Debian's packages (scripts/deps.sh installs them). A native
# build finds each through its package's CMake config. A cross build for Windows takes the
# same headers: the library's own folder alone, copied from the build machine into the build
# tree, so that none of the build machine's other headers comes into a Windows compile.
#   qvt_debian_headers(TARGET CLI11::CLI11 PACKAGE CLI11 VERSION 2.1 FOLDER CLI
#                      HEADER CLI.hpp DEB libcli11-dev)
# HEADERS_ONLY takes the copy in the native build too: for a package whose CMake config
# links a shared build of the library, where the programs are to carry none.
function(qvt_debian_headers)
  cmake_parse_arguments(arg "HEADERS_ONLY" "TARGET;PACKAGE;VERSION;FOLDER;HEADER;DEB" "" ${ARGN})
  if(NOT CMAKE_CROSSCOMPILING AND NOT arg_HEADERS_ONLY)
    find_package(${arg_PACKAGE} ${arg_VERSION} CONFIG QUIET)
    if(NOT ${arg_PACKAGE}_FOUND)
      message(FATAL_ERROR "${arg_PACKAGE} was not found: install ${arg_DEB} (scripts/deps.sh)")
    endif()
    return()
  endif()
  find_path(qvt_${arg_FOLDER}_include ${arg_FOLDER}/${arg_HEADER} PATHS /usr/include
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT qvt_${arg_FOLDER}_include)
    message(FATAL_ERROR
      "${arg_PACKAGE} was not found in /usr/include: install ${arg_DEB} (scripts/deps.sh)")
  endif()
  set(copy ${CMAKE_BINARY_DIR}/debian-headers/${arg_FOLDER}/include)
  file(REMOVE_RECURSE ${copy})
  file(COPY ${qvt_${arg_FOLDER}_include}/${arg_FOLDER} DESTINATION ${copy})
  add_library(${arg_TARGET} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${arg_TARGET} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${copy})
endfunction()

# The tools' command lines.
qvt_debian_headers(TARGET CLI11::CLI11 PACKAGE CLI11 VERSION 2.1 FOLDER CLI HEADER CLI.hpp
                   DEB libcli11-dev)
# The JSON texts of the records and summaries.
qvt_debian_headers(TARGET nlohmann_json::nlohmann_json PACKAGE nlohmann_json VERSION 3
                   FOLDER nlohmann HEADER json.hpp DEB nlohmann-json3-dev)
# The verification plans (TOML). Debian's config links its shared build; the header-only
# form needs nothing at run time, on Linux as on Windows.
qvt_debian_headers(TARGET tomlplusplus::tomlplusplus PACKAGE tomlplusplus FOLDER toml++
                   HEADER toml.h DEB libtomlplusplus-dev HEADERS_ONLY)
set_property(TARGET tomlplusplus::tomlplusplus PROPERTY INTERFACE_COMPILE_DEFINITIONS
             TOML_HEADER_ONLY=1)
