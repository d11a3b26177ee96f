# Cross-compiling the Qt-free libraries and their tests for 64-bit Windows with Debian's
# mingw-w64, and running the tests under wine:
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQVT_BUILD_GUI=OFF
# scripts/windows-tests.sh does all of it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The -posix variants: the -win32 thread model has no std::thread or std::mutex.
set(QVT_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${QVT_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${QVT_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${QVT_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QVT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static run-time libraries (and winpthread): the programs run under wine, or on a plain
# Windows machine, without any DLL of the compiler beside them. Qt's own DLLs and the window
# built against them share the compiler's DLLs instead (QVT_MINGW_STATIC_RUNTIME=OFF), so
# that one C++ run-time serves both sides of every call into Qt.
if(NOT DEFINED QVT_MINGW_STATIC_RUNTIME)
  set(QVT_MINGW_STATIC_RUNTIME ON)
endif()
if(QVT_MINGW_STATIC_RUNTIME)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
endif()
# No link time in the programs' headers: the same sources give the same bytes (a release is
# checked for that), and Windows does not read the field.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--no-insert-timestamp")
string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,--no-insert-timestamp")

# Debian ships no GoogleTest built for Windows: a find_package(GTest) builds it from the
# sources of the `googletest` package instead (see gtest-from-source/GTestConfig.cmake).
if(NOT DEFINED GTest_DIR)
  set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/gtest-from-source)
endif()

# ctest runs every test program, and gtest_discover_tests lists their tests, under wine
# with a private prefix in the build tree. Discovery waits until ctest runs, so building
# needs no wine.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix)
endif()
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
