# The Windows programs' icons (rendered once from the SVG icons of the Linux desktop entries)
# and version information:  qvt_windows_resources(TARGET "File description")
# A program with an SVG icon of its own, packaging/TARGET.svg (the stand window), gets that
# one; the others get the service window's. QVT_ICON_FILE (a cache variable) names the service
# window's .ico, or is empty when the tools to render it (rsvg-convert, icotool) are missing
# (then no program gets an icon); the installer uses it too.
include_guard(GLOBAL)

# qvt_render_icon(SVG ICO TARGET): ICO rendered from SVG by the custom target TARGET.
function(qvt_render_icon svg ico target)
  add_custom_command(OUTPUT ${ico}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/windows
    COMMAND ${PROJECT_SOURCE_DIR}/packaging/windows/make-icon.sh ${svg} ${ico}
    DEPENDS ${svg} ${PROJECT_SOURCE_DIR}/packaging/windows/make-icon.sh
    VERBATIM)
  add_custom_target(${target} DEPENDS ${ico})
endfunction()

find_program(QVT_RSVG_CONVERT rsvg-convert)
find_program(QVT_ICOTOOL icotool)
if(QVT_RSVG_CONVERT AND QVT_ICOTOOL)
  set(QVT_ICON_FILE ${CMAKE_BINARY_DIR}/windows/tarvemo-qvt-stream.ico CACHE INTERNAL "")
  qvt_render_icon(${PROJECT_SOURCE_DIR}/packaging/tarvemo-qvt-stream.svg ${QVT_ICON_FILE}
                  windows_icon)
else()
  message(WARNING "rsvg-convert or icotool missing: the Windows programs get no icon")
  set(QVT_ICON_FILE "" CACHE INTERNAL "")
endif()

function(qvt_windows_resources target description)
  set(QVT_RC_NAME ${target})
  set(QVT_RC_DESCRIPTION "${description}")
  set(rc_file ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  set(icon_target windows_icon)
  set(own_svg ${PROJECT_SOURCE_DIR}/packaging/${target}.svg)
  if(QVT_ICON_FILE AND NOT target STREQUAL "tarvemo-qvt-stream" AND EXISTS ${own_svg})
    # Seen by program.rc.in in place of the cache variable.
    set(QVT_ICON_FILE ${CMAKE_BINARY_DIR}/windows/${target}.ico)
    set(icon_target windows_icon_${target})
    qvt_render_icon(${own_svg} ${QVT_ICON_FILE} ${icon_target})
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in ${rc_file} @ONLY)
  if(QVT_ICON_FILE)
    add_dependencies(${target} ${icon_target})
    set_source_files_properties(${rc_file} PROPERTIES OBJECT_DEPENDS ${QVT_ICON_FILE})
  else()
    file(READ ${rc_file} rc_text)
    string(REGEX REPLACE "IDI_ICON1 ICON [^\n]*\n" "" rc_text "${rc_text}")
    file(WRITE ${rc_file} "${rc_text}")
  endif()
  target_sources(${target} PRIVATE ${rc_file})
endfunction()
