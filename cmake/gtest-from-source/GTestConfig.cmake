# Provides GTest::gtest and GTest::gtest_main by building GoogleTest from source, for a
# cross build that has no GoogleTest of its target system (mingw-w64 on Debian). The
# sources are those of Debian's `googletest` package unless QVT_GTEST_SOURCE_DIR says
# otherwise.
set(QVT_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build")

if(NOT EXISTS ${QVT_GTEST_SOURCE_DIR}/CMakeLists.txt)
  set(GTest_FOUND FALSE)
  set(GTest_NOT_FOUND_MESSAGE
      "no GoogleTest sources in ${QVT_GTEST_SOURCE_DIR} (install the googletest package)")
  return()
endif()

if(NOT TARGET gtest)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # The same C run-time as the tests; our flags stay out of GoogleTest's own code.
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  add_subdirectory(${QVT_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest
                   EXCLUDE_FROM_ALL SYSTEM)
endif()
foreach(lib gtest gtest_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()
set(GTest_FOUND TRUE)
