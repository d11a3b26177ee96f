#!/usr/bin/env bash
# Installs what is missing, builds and runs every test (what CI runs).
#   scripts/test.sh           every test: Release, sanitizers, fuzzing, Windows, packages
#   scripts/test.sh --quick   the Release build in build/ and its tests alone: the loop
#                             while changing code (a minute or two once build/ exists)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/lib/generator.sh"
jobs="$(nproc)"

quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

if [ "$quick" -eq 1 ]; then
  "$root/scripts/deps.sh" --quick
else
  "$root/scripts/deps.sh"
fi

# Each step says when it starts, counted from the script's start: what a cold run spends where.
started=$(date +%s)
step() {
  local t=$(($(date +%s) - started))
  printf '\n=== %s === (at %d min %02d s)\n' "$*" $((t / 60)) $((t % 60))
}

werror=OFF
if [ -n "${CI:-}" ]; then werror=ON; fi

# Qt for Windows is built once into a cache outside the work tree: on a machine without it,
# about half an hour of both cores. It is built in the background, at the lowest priority,
# while the Linux suites run (much of their time is spent waiting on lines and timers), and
# waited for where the Windows window needs it; nothing when the cache is there.
# On a machine without the cache the rest of the run waits for that build at most until
# QVT_QT_WAIT_MINUTES (45) after the start, so that a cold run stays within its hour; when it is
# not done by then, the steps that need it are skipped, saying so (0: wait however long).
qt_pid=""
qt_log="$root/build-qt-windows.log"
qt_cached=0
qt_wait_minutes="${QVT_QT_WAIT_MINUTES:-45}"
case "$qt_wait_minutes" in
  '' | *[!0-9]*) echo "test.sh: QVT_QT_WAIT_MINUTES must be a whole number of minutes" >&2; exit 2 ;;
esac
if [ -e "$("$root/scripts/build-qt-windows.sh" --path)/.qvt-complete" ]; then qt_cached=1; fi
if [ "$quick" -eq 0 ]; then
  step "Qt for Windows: into its cache, in the background (log: $qt_log)"
  nice -n 19 "$root/scripts/build-qt-windows.sh" >"$qt_log" 2>&1 &
  qt_pid=$!
  # Stopped with this script, whatever ends it (its own trap stops the compilers under it).
  trap '[ -z "$qt_pid" ] || kill -TERM "$qt_pid" 2>/dev/null || true' EXIT
fi

step "Build and test"
# Tests on explicitly: scripts/run.sh may have made build/ without them.
cmake -S "$root" -B "$root/build" -G "$(cmake_generator "$root/build")" \
  -DCMAKE_BUILD_TYPE=Release -DQVT_BUILD_TESTS=ON -DQVT_WERROR=$werror >/dev/null
cmake --build "$root/build" --parallel "$jobs"
ctest --no-tests=error --test-dir "$root/build" --output-on-failure -j "$jobs"
if [ "$quick" -eq 1 ]; then
  echo "Release tests passed (quick loop; scripts/test.sh without --quick runs everything)"
  exit 0
fi

# The sanitizer builds unoptimised with line tables only (-O0 -g1): what the sanitizers'
# reports need (each frame's function, file and line, every access as the source wrote it),
# and half the compile time of -O1 (a sixth of -O2 -g), which with UBSan's checks made the
# address-sanitizer build the longest step of a cold run.
sanitizer_flags="-O0 -g1 -DNDEBUG"

step "Address and undefined-behaviour sanitizers: every test"
cmake -S "$root" -B "$root/build-asan" -G "$(cmake_generator "$root/build-asan")" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$sanitizer_flags" \
  -DQVT_SANITIZE=ON -DQVT_WERROR=$werror >/dev/null
cmake --build "$root/build-asan" --parallel "$jobs"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" \
  LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --no-tests=error --test-dir "$root/build-asan" --output-on-failure -j "$jobs"

step "Thread sanitizer: the tests that cross threads"
cmake -S "$root" -B "$root/build-tsan" -G "$(cmake_generator "$root/build-tsan")" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$sanitizer_flags" \
  -DQVT_TSAN=ON -DQVT_WERROR=$werror >/dev/null
cmake --build "$root/build-tsan" --parallel "$jobs" --target request_cycle_tests stand_poll_tests \
  queued_writer_tests stand_session_tests stand_app_parts_tests forwarding_store_tests
TSAN_OPTIONS="suppressions=$root/tests/tsan.supp:halt_on_error=1" \
  ctest --no-tests=error --test-dir "$root/build-tsan" -L threads --output-on-failure

step "Fuzz decoding and field conversion"
CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -G "$(cmake_generator "$root/build-fuzz")" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVT_FUZZ=ON -DQVT_BUILD_GUI=OFF -DQVT_BUILD_TESTS=OFF \
  -DQVT_WERROR=$werror >/dev/null
cmake --build "$root/build-fuzz" --parallel "$jobs"
ctest --no-tests=error --test-dir "$root/build-fuzz" -L fuzz --output-on-failure

step "Windows: cross build and tests under wine"
"$root/scripts/windows-tests.sh"

# Before the wait for Qt: on a machine without its cache, the packages are built while Qt
# still is.
step "Debian package"
"$root/scripts/package-test.sh"

step "Windows: the whole program, its installer and portable zip, an operator's run under wine"
qt_skipped=0
if [ "$qt_cached" -eq 0 ] && [ "$qt_wait_minutes" -gt 0 ]; then
  while kill -0 "$qt_pid" 2>/dev/null && [ $(($(date +%s) - started)) -lt $((qt_wait_minutes * 60)) ]; do
    sleep 5
  done
  if kill -0 "$qt_pid" 2>/dev/null; then
    kill -TERM "$qt_pid" 2>/dev/null || true
    wait "$qt_pid" 2>/dev/null || true
    qt_pid=""
    qt_skipped=1
    tail -n 5 "$qt_log"
    echo "SKIPPED: the Windows window programs, their installer and zip, and the operator's run" \
      "under wine: Qt for Windows was not in its cache ($("$root/scripts/build-qt-windows.sh" --path))" \
      "and its build (about 40 min of both cores on a machine of its own) had not finished" \
      "$qt_wait_minutes min into this run. To run them: scripts/build-qt-windows.sh (it takes" \
      "up where this run stopped), then scripts/test.sh again; or QVT_QT_WAIT_MINUTES=0" \
      "scripts/test.sh to wait for the build however long it takes."
  fi
fi
if [ "$qt_skipped" -eq 0 ]; then
  qt_status=0
  wait "$qt_pid" || qt_status=$?
  qt_pid=""
  cat "$qt_log"
  if [ "$qt_status" -ne 0 ]; then
    echo "test.sh: building Qt for Windows failed (status $qt_status; see above and $qt_log)" >&2
    exit 1
  fi
  "$root/scripts/windows-build.sh"
  version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$root/build/CMakeCache.txt")"
  bash "$root/tests/windows/window_test.sh" \
    "$root/dist/windows/tarvemo-qvt-stream-$version-win64-setup.exe" \
    "$root/dist/windows/tarvemo-qvt-stream-$version-win64.zip" \
    "$root/build/bin/meter-sim" "$root/build/bin/close-window" \
    "$root/build-win-gui/screenshot-windows.png"
fi

t=$(($(date +%s) - started))
if [ "$qt_skipped" -eq 0 ]; then
  printf '\ntest.sh: every suite passed in %d min %02d s\n' $((t / 60)) $((t % 60))
else
  printf '\ntest.sh: every suite passed in %d min %02d s, but the Windows windows' \
    $((t / 60)) $((t % 60))
  printf ' (skipped: no Qt for Windows in time, see SKIPPED above)\n'
fi
