# Debian's nlohmann-json (header-only) for the Windows cross build. The package's own
# config would put /usr/include, and with it the Linux C library's headers, on the compiler's
# path; a folder in the build tree that holds only a link to the library's headers is given
# instead.
set(_qvt_json_headers /usr/include/nlohmann)
if(NOT EXISTS ${_qvt_json_headers}/json.hpp)
  set(nlohmann_json_FOUND FALSE)
  set(nlohmann_json_NOT_FOUND_MESSAGE
      "${_qvt_json_headers}/json.hpp is missing: install nlohmann-json3-dev (scripts/deps.sh)")
  return()
endif()
set(_qvt_json_root ${CMAKE_BINARY_DIR}/nlohmann-json-include)
if(NOT EXISTS ${_qvt_json_root}/nlohmann)
  file(MAKE_DIRECTORY ${_qvt_json_root})
  file(CREATE_LINK ${_qvt_json_headers} ${_qvt_json_root}/nlohmann SYMBOLIC COPY_ON_ERROR)
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_qvt_json_root})
endif()
set(nlohmann_json_FOUND TRUE)
