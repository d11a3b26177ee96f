# The Debian package, built with `cpack -G DEB` in a Release tree (scripts/package-test.sh):
#   /usr/bin/tarvemo-qvt-stream, /usr/bin/qvt-poll, /usr/bin/meter-sim,
#   /usr/share/applications/tarvemo-qvt-stream.desktop,
#   /usr/share/icons/hicolor/scalable/apps/tarvemo-qvt-stream.svg
# Its dependencies are computed from the binaries by dpkg-shlibdeps (package dpkg-dev).
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/packaging-windows.cmake)
  return()
endif()
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

include(GNUInstallDirs)

# The virtual metering device goes with the tool, so it can be tried without hardware.
if(TARGET meter-sim)
  install(TARGETS meter-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tarvemo-qvt-stream.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tarvemo-qvt-stream.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvemo-qvt-stream)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "service tool for a liquid flow meter on a serial line")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME tarvemo-qvt-stream)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tarvemo QVT Stream developers")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The synopsis is the summary above; CPack indents this text as Debian wants it. The Qt
# platform plugins the window needs (xcb, and offscreen) come with libqt6gui6 on Debian 12,
# which dpkg-shlibdeps finds.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Tarvemo QVT Stream connects to a flow meter at 4800 baud, 8N1, sends one of
eight service requests per button press and shows the reply decoded (flow rate,
volumes, temperature and density, operating time, software version), with a
hexadecimal dump of both directions. Every line shown is also written to a log
file under logs/ in the working directory.

qvt-poll runs the same request cycle headless on a schedule, for long runs,
scripts and plots: records as text, CSV or JSON lines, an SVG chart, exit
statuses for end-of-line checks, and reconnection when an adapter is pulled.

meter-sim, a virtual metering device on a pseudo-terminal, is included so the
tool can be tried without hardware.")

include(CPack)
