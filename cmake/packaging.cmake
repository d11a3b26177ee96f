# The Debian packages, built with `cpack -G DEB` in a Release tree (scripts/package-test.sh
# builds them with Debian's hardening flags and checks them):
#   tarvemo-qvt-stream        the windows: /usr/bin/tarvemo-qvt-stream (the service window) and
#                             /usr/bin/tarvemo-qvt-stand (the stand window), each with its
#                             desktop entry and icon
#   tarvemo-qvt-stream-tools  qvt-poll, qvt-verify and meter-sim, without Qt (a headless logger
#                             needs only the C++ run-time; the verification SQLite too)
# each with its manual pages (compressed), /usr/share/doc/PKG/copyright and changelog.gz.
# Their dependencies are computed from the binaries by dpkg-shlibdeps (package dpkg-dev).
# Programs are installed into the component of their package: `window` or `tools`.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/packaging-windows.cmake)
  return()
endif()
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

include(GNUInstallDirs)

set(qvt_deb_window tarvemo-qvt-stream)
set(qvt_deb_tools tarvemo-qvt-stream-tools)

# The virtual metering device goes with the poller, so both can be tried without hardware.
if(TARGET meter-sim)
  install(TARGETS meter-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
foreach(window tarvemo-qvt-stream tarvemo-qvt-stand)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/${window}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT window)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/${window}.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT window)
endforeach()

# Manual pages, with the project's version, compressed as Debian wants them (gzip -n: no
# name or time inside, so the same sources give the same bytes).
find_program(QVT_GZIP gzip REQUIRED)
set(qvt_man_pages)
foreach(page tarvemo-qvt-stream:window tarvemo-qvt-stand:window qvt-poll:tools qvt-verify:tools meter-sim:tools)
  string(REPLACE ":" ";" page "${page}")
  list(GET page 0 program)
  list(GET page 1 component)
  set(man_in ${PROJECT_SOURCE_DIR}/packaging/man/${program}.1.in)
  set(man_page ${CMAKE_BINARY_DIR}/man/${program}.1)
  configure_file(${man_in} ${man_page} @ONLY)
  add_custom_command(OUTPUT ${man_page}.gz
    COMMAND ${QVT_GZIP} -9 -n -c ${man_page} > ${man_page}.gz
    DEPENDS ${man_page} ${man_in}
    VERBATIM)
  list(APPEND qvt_man_pages ${man_page}.gz)
  install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()

# /usr/share/doc/PKG of each package: the licence in Debian's machine-readable format and
# the changelog.
set(qvt_changelog_gz ${CMAKE_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${qvt_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/debian
  COMMAND ${QVT_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${qvt_changelog_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  VERBATIM)
add_custom_target(package_docs ALL DEPENDS ${qvt_man_pages} ${qvt_changelog_gz})
foreach(component window tools)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${qvt_changelog_gz}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${qvt_deb_${component}} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvemo-qvt-stream)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# After the staging install: the programs lose the compiler's notes (.comment, .note), as
# Debian's own packages do.
set(CPACK_QVT_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack-deb-strip.cmake)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL window tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE tarvemo-qvt-stream)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER
    "Tarvemo QVT Stream maintainers <qvt-stream@tarvemo.example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME ${qvt_deb_window})
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${qvt_deb_tools})
set(CPACK_DEBIAN_WINDOW_PACKAGE_SUGGESTS ${qvt_deb_tools})
# Qt's own Russian texts: the stand window's print dialog; without them it is English.
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS qt6-translations-l10n)
# The synopsis is the first line (no CPACK_PACKAGE_DESCRIPTION_SUMMARY, which CPack would put
# before it); CPack indents the rest as Debian wants it. The Qt
# platform plugins the window needs (xcb, and offscreen) come with libqt6gui6 on Debian 12,
# which dpkg-shlibdeps finds.
set(CPACK_DEBIAN_WINDOW_DESCRIPTION
    "service tool and verification stand for liquid flow meters
Tarvemo QVT Stream connects to a flow meter at 4800 baud, 8N1, sends one of
eight service requests per button press and shows the reply decoded (flow rate,
volumes, temperature and density, operating time, software version), with a
hexadecimal dump of both directions. Every line shown is also written to a log
file under logs/ in the working directory.
.
Tarvemo QVT Stand, the stand window, verifies the meters on a bench line
against a reference, as qvt-verify does, for operators without a console:
serial numbers from a barcode scanner, a tile with the verdict for each meter,
certificates opened or printed, and the history of each meter. It keeps its
results in the same database as qvt-verify and remembers the operator's last
choices.
.
The poller qvt-poll, the verification qvt-verify and the virtual meter
meter-sim are in the package tarvemo-qvt-stream-tools.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "flow meter poller and virtual meter for the command line
qvt-poll runs the request cycle of Tarvemo QVT Stream headless on a schedule,
for long runs, scripts and plots: records as text, CSV or JSON lines, an SVG
chart, exit statuses for end-of-line checks, and reconnection when an adapter
is pulled.
.
qvt-verify measures each meter's error against a reference meter or a typed
volume, point by point as a plan says, and keeps every result in a database.
.
meter-sim, a virtual metering device on a pseudo-terminal, answers the same
requests, so the tools can be tried without hardware.
.
Neither needs Qt or a display.")

include(CPack)
