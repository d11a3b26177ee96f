# What a Windows user downloads, built with `cpack` in a tree configured against Qt for
# Windows (scripts/windows-build.sh does it all):
#   tarvemo-qvt-stream-VERSION-win64.zip        a portable folder, runs from anywhere
#   tarvemo-qvt-stream-VERSION-win64-setup.exe  an installer (NSIS): Program Files, a Start-menu
#                                               entry with the icon, an uninstaller, /S silent
# The folder is flat: the program, the Qt libraries and the compiler's run-time DLLs beside
# it, Qt's plugins in platforms/ and styles/ where Qt looks for them next to the program.
if(NOT TARGET tarvemo-qvt-stream)
  return()
endif()

# Qt's libraries and the two plugins the window loads (Qt's imported targets are visible
# only where Qt was found, so it is found here as well).
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)
foreach(qt_target Qt6::Core Qt6::Gui Qt6::Widgets)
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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "service tool for a liquid flow meter on a serial line")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Tarvemo QVT Stream")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Tarvemo QVT Stream")
set(CPACK_STRIP_FILES ON)
# Per generator: the zip's file and top folder, the installer's file (see the config file).
set(CPACK_PACKAGE_FILE_NAME tarvemo-qvt-stream-${PROJECT_VERSION}-win64)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-windows-config.cmake)

# A 64-bit installer for the 64-bit program: it sees the real Program Files and registry, and
# it runs where only 64-bit Windows programs run (wine without its 32-bit half, say).
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_PACKAGE_NAME "Tarvemo QVT Stream")
set(CPACK_NSIS_DISPLAY_NAME "Tarvemo QVT Stream")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_IGNORE_LICENSE_PAGE ON)
set(CPACK_NSIS_MODIFY_PATH OFF)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_INSTALLED_ICON_NAME tarvemo-qvt-stream.exe)
if(QVT_ICON_FILE)
  file(TO_NATIVE_PATH "${QVT_ICON_FILE}" icon_native)
  set(CPACK_NSIS_MUI_ICON "${QVT_ICON_FILE}")
  set(CPACK_NSIS_MUI_UNIICON "${QVT_ICON_FILE}")
endif()
# The Start-menu entry starts the program in the user's own folder, so that its logs\ folder
# is made where the user may write (never under Program Files), as the menu entry of the
# Linux package does with the home folder.
set(CPACK_NSIS_CREATE_ICONS_EXTRA "
  SetOutPath '$PROFILE'
  CreateShortCut '$SMPROGRAMS\\\\$STARTMENU_FOLDER\\\\Tarvemo QVT Stream.lnk' '$INSTDIR\\\\tarvemo-qvt-stream.exe' '' '$INSTDIR\\\\tarvemo-qvt-stream.exe' 0
  SetOutPath '$INSTDIR'")
set(CPACK_NSIS_DELETE_ICONS_EXTRA "
  Delete '$SMPROGRAMS\\\\$MUI_TEMP\\\\Tarvemo QVT Stream.lnk'")

include(CPack)
