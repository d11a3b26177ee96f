# What a Windows user downloads, built with `cpack` in a tree configured against Qt for
# Windows (scripts/windows-build.sh does it all):
#   tarvemo-qvt-stream-VERSION-win64.zip        a portable folder, runs from anywhere
#   tarvemo-qvt-stream-VERSION-win64-setup.exe  an installer (NSIS): Program Files, a Start-menu
#                                               entry with its icon for each window (the service
#                                               window, the stand window), the uninstaller in
#                                               Apps (Settings), /S silent
# Both hold the licence and the third-party notices (LICENSE.txt, THIRD-PARTY-NOTICES.txt,
# QT-COPYRIGHT.txt).
# The folder is flat: the programs, the Qt libraries and the compiler's run-time DLLs beside
# them, Qt's plugins in platforms/ and styles/ where Qt looks for them next to the programs.
if(NOT TARGET tarvemo-qvt-stream OR NOT TARGET tarvemo-qvt-stand)
  return()
endif()

# Qt's libraries and the two plugins the windows load (Qt's imported targets are visible
# only where Qt was found, so it is found here as well). The stand window prints through
# PrintSupport, which on Windows needs no plugin: Qt 6 builds its Windows print engine into
# the library (the only print-support plugin left is CUPS's, on Unix).
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets PrintSupport)
foreach(qt_target Qt6::Core Qt6::Gui Qt6::Widgets Qt6::PrintSupport)
  install(FILES $<TARGET_FILE:${qt_target}> DESTINATION .)
endforeach()
install(FILES $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> DESTINATION platforms)
install(FILES $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> DESTINATION styles)

# The compiler's run-time DLLs that Qt and the program share.
foreach(runtime_dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime_dll}
                  OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${dll_path}" OR NOT EXISTS "${dll_path}")
    message(FATAL_ERROR "${runtime_dll} of the cross compiler not found")
  endif()
  get_filename_component(dll_path "${dll_path}" REALPATH)
  install(FILES "${dll_path}" DESTINATION .)
endforeach()

# Debian's copyright file of the qt6-base source that Qt for Windows is built from (the same
# version, scripts/build-qt-windows.sh): the copyright and full licence text of every part of
# that source, among them the code of other projects that Qt's DLLs carry (zlib, PCRE2,
# FreeType, HarfBuzz, libpng, md4c, ...).
set(QVT_QT_COPYRIGHT /usr/share/doc/libqt6core6/copyright CACHE FILEPATH
    "Debian's copyright file of the qt6-base source that Qt for Windows is built from")
if(NOT EXISTS "${QVT_QT_COPYRIGHT}")
  message(FATAL_ERROR "${QVT_QT_COPYRIGHT} not found (Debian package libqt6core6, which "
                      "qt6-base-dev brings): the Windows downloads ship it as QT-COPYRIGHT.txt")
endif()

# The licence, the notices of what the folder carries from others (Qt, the compiler's
# run-time, winpthreads) with their licence texts, and Qt's copyright file, as .txt files with
# Windows line endings.
set(qvt_text_names LICENSE.txt THIRD-PARTY-NOTICES.txt QT-COPYRIGHT.txt)
set(qvt_text_sources "${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt"
    "${QVT_QT_COPYRIGHT}")
foreach(to from IN ZIP_LISTS qvt_text_names qvt_text_sources)
  file(READ "${from}" content)
  string(REPLACE "\r\n" "\n" content "${content}")
  string(REPLACE "\n" "\r\n" content "${content}")
  file(WRITE ${CMAKE_BINARY_DIR}/windows/${to} "${content}")
  install(FILES ${CMAKE_BINARY_DIR}/windows/${to} DESTINATION .)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE
             ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt ${QVT_QT_COPYRIGHT})

# The compiler's DLLs come with their symbol tables; nobody debugs them from the package.
install(CODE "
  file(GLOB_RECURSE qvt_dlls \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/*.dll\")
  foreach(dll IN LISTS qvt_dlls)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"\${dll}\" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"strip failed on \${dll}\")
    endif()
  endforeach()")

set(CPACK_GENERATOR "NSIS;ZIP")
set(CPACK_PACKAGE_NAME tarvemo-qvt-stream)
set(CPACK_PACKAGE_VENDOR "Tarvemo")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "service tool and verification stand for liquid flow meters")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Tarvemo QVT Stream")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Tarvemo QVT Stream")
set(CPACK_STRIP_FILES ON)
# One download with everything, whatever component each file belongs to on Debian.
set(CPACK_MONOLITHIC_INSTALL ON)
# Per generator: the zip's file and top folder, the installer's file (see the config file).
set(CPACK_PACKAGE_FILE_NAME tarvemo-qvt-stream-${PROJECT_VERSION}-win64)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-windows-config.cmake)

set(CPACK_NSIS_PACKAGE_NAME "Tarvemo QVT Stream")
set(CPACK_NSIS_DISPLAY_NAME "Tarvemo QVT Stream")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
# The installer shows the licence (MIT) on a page of its own.
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_BINARY_DIR}/windows/LICENSE.txt)
set(CPACK_NSIS_MODIFY_PATH OFF)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_INSTALLED_ICON_NAME tarvemo-qvt-stream.exe)
if(QVT_ICON_FILE)
  file(TO_NATIVE_PATH "${QVT_ICON_FILE}" icon_native)
  set(CPACK_NSIS_MUI_ICON "${QVT_ICON_FILE}")
  set(CPACK_NSIS_MUI_UNIICON "${QVT_ICON_FILE}")
endif()
# A Start-menu entry for each window, named as the window is, straight in the Start menu's
# programs (no folder, no uninstall shortcut: the uninstaller is in Settings, Apps), with the
# program's own icon. Each starts its program in the folder of the user who starts it, so
# that what the program writes relative to it (the service window's logs\ folder) is made
# where that user may write (never under Program Files), as the menu entries of the Linux
# package do with the home folder: the entry's start folder is the literal %USERPROFILE%,
# which Windows expands when the entry is started (NSIS takes a shortcut's start folder from
# $OUTDIR, which is set without being made).
set(CPACK_NSIS_CREATE_ICONS_EXTRA "
  StrCpy $OUTDIR '%USERPROFILE%'")
set(CPACK_NSIS_DELETE_ICONS_EXTRA "")
foreach(entry "Tarvemo QVT Stream|tarvemo-qvt-stream" "Tarvemo QVT Stand|tarvemo-qvt-stand")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 title)
  list(GET entry 1 program)
  string(APPEND CPACK_NSIS_CREATE_ICONS_EXTRA "
  CreateShortCut '$SMPROGRAMS\\\\${title}.lnk' '$INSTDIR\\\\${program}.exe' '' '$INSTDIR\\\\${program}.exe' 0")
  string(APPEND CPACK_NSIS_DELETE_ICONS_EXTRA "
  Delete '$SMPROGRAMS\\\\${title}.lnk'")
endforeach()
string(APPEND CPACK_NSIS_CREATE_ICONS_EXTRA "
  SetOutPath '$INSTDIR'")
# The uninstall entry in Apps: its size (DisplayVersion, Publisher and DisplayIcon come from
# the variables above).
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "
  \\\${GetSize} '$INSTDIR' '/S=0K' $0 $1 $2
  IntFmt $0 '0x%08X' $0
  WriteRegDWORD SHCTX 'Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\${CPACK_PACKAGE_INSTALL_REGISTRY_KEY}' 'EstimatedSize' '$0'")
# A 64-bit installer for the 64-bit program: it sees the real Program Files and registry, and
# it runs where only 64-bit Windows programs run (wine without its 32-bit half, say). The
# setup's own version information (Properties, Details), and GetSize above.
set(CPACK_NSIS_DEFINES "Target amd64-unicode
  !include FileFunc.nsh
  VIProductVersion ${PROJECT_VERSION}.0
  VIFileVersion ${PROJECT_VERSION}.0
  VIAddVersionKey /LANG=1033 ProductName 'Tarvemo QVT Stream'
  VIAddVersionKey /LANG=1033 CompanyName 'Tarvemo'
  VIAddVersionKey /LANG=1033 LegalCopyright 'Copyright (c) The Tarvemo QVT Stream authors. MIT licence.'
  VIAddVersionKey /LANG=1033 FileDescription 'Tarvemo QVT Stream ${PROJECT_VERSION} setup'
  VIAddVersionKey /LANG=1033 FileVersion ${PROJECT_VERSION}
  VIAddVersionKey /LANG=1033 ProductVersion ${PROJECT_VERSION}")

# CMake's installer script, with no Start-menu folder: its page is skipped (the folder is
# not used), and neither the folder nor the uninstall shortcut in it is made. Each change
# must find its place, or the configuration stops.
file(READ ${CMAKE_ROOT}/Modules/Internal/CPack/NSIS.template.in qvt_nsis)
foreach(change
    "  !insertmacro MUI_PAGE_STARTMENU Application $STARTMENU_FOLDER\n|  Function qvt_skip_page\n    Abort\n  FunctionEnd\n  !define MUI_PAGE_CUSTOMFUNCTION_PRE qvt_skip_page\n  !insertmacro MUI_PAGE_STARTMENU Application $STARTMENU_FOLDER\n"
    "  CreateDirectory \"$SMPROGRAMS\\$STARTMENU_FOLDER\"\n|"
    "  CreateShortCut \"$SMPROGRAMS\\$STARTMENU_FOLDER\\Uninstall.lnk\" \"$INSTDIR\\@CPACK_NSIS_UNINSTALL_NAME@.exe\"\n|")
  string(FIND "${change}" "|" bar)
  string(SUBSTRING "${change}" 0 ${bar} from)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${change}" ${bar} -1 to)
  string(FIND "${qvt_nsis}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "CMake's NSIS template has changed: no '${from}' in it")
  endif()
  string(REPLACE "${from}" "${to}" qvt_nsis "${qvt_nsis}")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/nsis/NSIS.template.in "${qvt_nsis}")
set(CPACK_MODULE_PATH ${CMAKE_BINARY_DIR}/nsis)

include(CPack)
