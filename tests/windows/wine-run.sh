#!/usr/bin/env bash
# Runs a Windows program under wine with a private prefix, creating the prefix on first
# use. ctest calls it for every Windows test program (the cross build's emulator):
#   wine-run.sh PREFIX PROGRAM.exe [ARGS...]
#   wine-run.sh PREFIX --init          only create the prefix (takes a while the first time)
#   wine-run.sh PREFIX --server        also start a wine server that stays until --stop (or a
#                                      minute unused), so no test pays for a cold start
#   wine-run.sh PREFIX --stop          end the prefix's wine server
# Console programs only: no display is needed, or used.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 PREFIX PROGRAM [ARGS...]" >&2
  exit 2
fi
prefix="$1"
shift

. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/wine.sh"
if ! find_wine; then
  echo "wine-run.sh: no wine found (install the Debian packages wine and wine64)" >&2
  exit 2
fi

mkdir -p "$prefix"
export WINEPREFIX="$(cd "$prefix" && pwd)"
export WINEARCH=win64
export WINEDEBUG="${QVT_WINEDEBUG:--all}"
# No Mono and no Gecko: their installers would ask, and nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Console programs only; an empty DISPLAY keeps wine from looking for an X server.
export DISPLAY=
unset WAYLAND_DISPLAY
export WINELOADER="$wine"

if [ "$1" = "--stop" ]; then
  if [ -n "$wineserver" ] && [ -d "$prefix" ]; then
    WINEPREFIX="$(cd "$prefix" && pwd)" "$wineserver" -k >/dev/null 2>&1 || true
  fi
  exit 0
fi

# Several ctest jobs may start at once: one of them creates the prefix, the others wait.
if [ ! -f "$WINEPREFIX/.qvt-ready-win10" ]; then
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.qvt-ready-win10" ]; then
    "$wine" wineboot.exe --init </dev/null >/dev/null 2>&1 || {
      echo "wine-run.sh: wineboot failed in $WINEPREFIX" >&2
      exit 2
    }
    # The Windows that Qt 6, and so the tool, runs on; wine's own default is Windows 7.
    "$wine" reg.exe add 'HKCU\Software\Wine' /v Version /d win10 /f </dev/null >/dev/null 2>&1 || {
      echo "wine-run.sh: could not set the Windows version in $WINEPREFIX" >&2
      exit 2
    }
    touch "$WINEPREFIX/.qvt-ready-win10"
  fi
  flock -u 9
  exec 9>&-
fi

# The server is started here, detached from our output, rather than by the loader, which
# would hand it our stderr. It opens a serial device as its controlling terminal, so a
# device that goes away (a pty peer that ends) sends it SIGHUP, and a wine built with
# object debugging answers that with a dump of all its objects. It stays 3 s after the
# last program, so the next test finds it. When one is running already this one exits.
# (--server keeps one for a minute after the last program instead.)
if [ -n "$wineserver" ]; then
  export WINESERVER="$wineserver"
  if [ "$1" = "--server" ]; then
    "$wineserver" -k >/dev/null 2>&1 || true
    "$wineserver" -w >/dev/null 2>&1 || true
    "$wineserver" -p60 </dev/null >/dev/null 2>&1 || true
    # The first program of a server starts wine's own services; that is paid for here.
    "$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
  else
    "$wineserver" -p3 </dev/null >/dev/null 2>&1 || true
  fi
fi

case "$1" in --init | --server) exit 0 ;; esac

# One test of a test program (ctest's --gtest_filter): now and then wine fails to start a
# program, which then ends with a failure having printed nothing at all, not even
# GoogleTest's first line. Such a run is tried once more, and says so; a test that fails
# prints its failure and is never run again.
gtest_run=""
for arg in "$@"; do
  case "$arg" in --gtest_filter=*) gtest_run=yes ;; esac
done
if [ -z "$gtest_run" ]; then
  exec "$wine" "$@"
fi
out="$(mktemp)"
err="$(mktemp)"
child=""
trap 'rm -f "$out" "$err"' EXIT
# A timeout's signal ends the program too, as it would have without this script between.
trap '[ -n "$child" ] && kill -KILL "$child" 2>/dev/null; exit 143' TERM INT
run_once() {
  status=0
  "$wine" "$@" >"$out" 2>"$err" &
  child=$!
  wait "$child" || status=$?
}
run_once "$@"
if [ "$status" -ne 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ]; then
  echo "wine-run.sh: $1 ended with status $status having printed nothing (wine did not start it): once more" >&2
  run_once "$@"
fi
cat "$out"
cat "$err" >&2
exit "$status"
