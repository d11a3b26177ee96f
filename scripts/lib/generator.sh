# shellcheck shell=bash
# Sourced by the scripts that configure a build tree.
#   cmake_generator DIR
# Prints the CMake generator to configure the build tree DIR with: the one it was made with,
# from its CMakeCache.txt (a tree configured by hand with `cmake -B build`, Unix Makefiles,
# stays so: CMake refuses another generator for an existing tree), or Ninja for a new tree.
cmake_generator() {
  local cache="$1/CMakeCache.txt" generator="" extra=""
  if [ -f "$cache" ]; then
    generator="$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$cache" | head -n 1)"
    extra="$(sed -n 's/^CMAKE_EXTRA_GENERATOR:INTERNAL=//p' "$cache" | head -n 1)"
  fi
  if [ -z "$generator" ]; then
    echo Ninja
  elif [ -n "$extra" ]; then
    echo "$extra - $generator"
  else
    echo "$generator"
  fi
}
