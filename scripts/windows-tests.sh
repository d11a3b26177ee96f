#!/usr/bin/env bash
# Cross-builds the Qt-free libraries and their tests for Windows with mingw-w64 into
# build-win/ and runs every test under wine: the protocol, port ordering, the log file's
# Windows conventions, the system's identity, the results store, and the Win32 serial
# facility against a pty peer behind a COM port. Installs nothing: scripts/deps.sh does; the
# SQLite it links is built once into a cache outside the tree (scripts/build-sqlite-windows.sh).
# Ends with one summary line, "windows-tests: N passed, N failed"; exits non-zero on any
# failure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/lib/generator.sh"
build="${QVT_WIN_BUILD_DIR:-$root/build-win}"  # the build tree; QVT_WIN_BUILD_DIR may name another
prefix="$build/wineprefix"
runner="$root/tests/windows/wine-run.sh"

fail() {
  echo "windows-tests: FAILED: $*" >&2
  exit 1
}

missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
. "$root/scripts/lib/wine.sh"
find_wine || missing+=(wine wine64)
command -v python3 >/dev/null || missing+=(python3)
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
if [ ${#missing[@]} -gt 0 ]; then
  fail "missing ${missing[*]}: run scripts/deps.sh first"
fi

werror=OFF
if [ -n "${CI:-}" ]; then werror=ON; fi

# SQLite for Windows (the results store), from its cache; built there when missing (about a
# minute or two, once per SQLite version).
echo "=== SQLite for Windows ==="
sqlite="$("$root/scripts/build-sqlite-windows.sh" </dev/null | tail -n 1)" ||
  fail "SQLite for Windows could not be built (scripts/build-sqlite-windows.sh)"

echo "=== Windows cross build (mingw-w64) in $build ==="
cmake -S "$root" -B "$build" -G "$(cmake_generator "$build")" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DQVT_SQLITE_WIN_DIR="$sqlite" \
  -DQVT_BUILD_GUI=OFF -DQVT_WERROR="$werror" >/dev/null ||
  fail "configuring the cross build failed"
cmake --build "$build" --parallel 2 || fail "the cross build failed"

# The prefix is made once (about a quarter of a minute) and kept in the build tree. A wine
# server runs for the whole test run, so that no test (nor the listing of a program's
# tests, which has a few seconds) pays for a cold start; it is ended when the run is done.
echo "=== wine prefix in $prefix ==="
trap '"$runner" "$prefix" --stop' EXIT
"$runner" "$prefix" --server </dev/null || fail "the wine prefix could not be created"

echo "=== Windows tests under wine ==="
log="$build/windows-tests.log"
status=0
ctest --test-dir "$build" --output-on-failure -j 2 </dev/null 2>&1 | tee "$log" || status=1

# ctest's own line: "100% tests passed, 0 tests failed out of 86".
counts="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)"
if [ -z "$counts" ]; then
  fail "ctest ran no test (see $log)"
fi
failed="$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$counts")"
total="$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$counts")"
if [ "$total" -eq 0 ]; then fail "ctest ran no test"; fi
if [ "$failed" -ne 0 ]; then status=1; fi
echo "windows-tests: $((total - failed)) passed, $failed failed"
exit "$status"
