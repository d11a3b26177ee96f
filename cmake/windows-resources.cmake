# The Windows programs' icon (rendered once from the SVG icon of the Linux desktop entry) and
# version information:  qvt_windows_resources(TARGET "File description")
# QVT_ICON_FILE (a cache variable) names the .ico, or is empty when the tools to render it
# (rsvg-convert, icotool) are missing; the installer uses it too.
include_guard(GLOBAL)

find_program(QVT_RSVG_CONVERT rsvg-convert)
find_program(QVT_ICOTOOL icotool)
if(QVT_RSVG_CONVERT AND QVT_ICOTOOL)
  set(QVT_ICON_FILE ${CMAKE_BINARY_DIR}/windows/tarvemo-qvt-stream.ico CACHE INTERNAL "")
  add_custom_command(OUTPUT ${QVT_ICON_FILE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/windows
    COMMAND ${PROJECT_SOURCE_DIR}/packaging/windows/make-icon.sh
            ${PROJECT_SOURCE_DIR}/packaging/tarvemo-qvt-stream.svg ${QVT_ICON_FILE}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/tarvemo-qvt-stream.svg
            ${PROJECT_SOURCE_DIR}/packaging/windows/make-icon.sh
    VERBATIM)
  add_custom_target(windows_icon DEPENDS ${QVT_ICON_FILE})
else()
  message(WARNING "rsvg-convert or icotool missing: the Windows programs get no icon")
  set(QVT_ICON_FILE "" CACHE INTERNAL "")
endif()

function(qvt_windows_resources target description)
  set(QVT_RC_NAME ${target})
  set(QVT_RC_DESCRIPTION "${description}")
  set(rc_file ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in ${rc_file} @ONLY)
  if(QVT_ICON_FILE)
    add_dependencies(${target} windows_icon)
    set_source_files_properties(${rc_file} PROPERTIES OBJECT_DEPENDS ${QVT_ICON_FILE})
  else()
    file(READ ${rc_file} rc_text)
    string(REGEX REPLACE "IDI_ICON1 ICON [^\n]*\n" "" rc_text "${rc_text}")
    file(WRITE ${rc_file} "${rc_text}")
  endif()
  target_sources(${target} PRIVATE ${rc_file})
endfunction()
