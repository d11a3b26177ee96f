#!/usr/bin/env bash
# Runs a Windows serial test program under wine with a device behind a COM port: starts
# pty_peer.py on a fresh pseudo-terminal, maps the first free name from COM10 up to it in
# the wine prefix, and tells the program where to find both:
#   with-pty-peer.sh RUNNER PREFIX PROGRAM.exe [ARGS...]
# RUNNER is wine-run.sh (it gets PREFIX PROGRAM ARGS). Names from COM10 up are reached
# only through the \\.\ device namespace, which is what the facility must use.
#   QVT_TEST_COM       the port's name, e.g. COM10
#   QVT_TEST_PEER_DIR  the peer's files (received.bin, line.txt, pause, hangup) as a
#                      Windows path on drive Z:
set -euo pipefail

if [ $# -lt 3 ]; then
  echo "usage: $0 RUNNER PREFIX PROGRAM [ARGS...]" >&2
  exit 2
fi
runner="$1"
prefix="$2"
shift 2
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

work="$(mktemp -d "${TMPDIR:-/tmp}/qvt-pty-peer.XXXXXX")"
peer_pid=""
link=""
cleanup() {
  if [ -n "$peer_pid" ]; then
    kill "$peer_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$peer_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
  fi
  if [ -n "$link" ]; then rm -f "$link"; fi
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$here/pty_peer.py" "$work" >"$work/peer.out" 2>"$work/peer.err" &
peer_pid=$!
pty=""
for _ in $(seq 1 100); do
  pty="$(head -n 1 "$work/peer.out" 2>/dev/null || true)"
  if [ -n "$pty" ]; then break; fi
  if ! kill -0 "$peer_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
if [ -z "$pty" ] || [ ! -e "$pty" ]; then
  echo "with-pty-peer.sh: the pty peer did not start" >&2
  cat "$work/peer.err" >&2 || true
  exit 2
fi

# ln -s fails when the name is taken, so parallel runs each get a name of their own.
mkdir -p "$prefix/dosdevices"
com=""
for n in $(seq 10 99); do
  if ln -s "$pty" "$prefix/dosdevices/com$n" 2>/dev/null; then
    com="COM$n"
    link="$prefix/dosdevices/com$n"
    break
  fi
done
if [ -z "$com" ]; then
  echo "with-pty-peer.sh: no free COM name in $prefix/dosdevices" >&2
  exit 2
fi

export QVT_TEST_COM="$com"
export QVT_TEST_PEER_DIR="Z:${work//\//\\}"
status=0
"$runner" "$prefix" "$@" || status=$?
if ! kill -0 "$peer_pid" 2>/dev/null; then
  echo "with-pty-peer.sh: the pty peer ended during the test" >&2
  cat "$work/peer.err" >&2 || true
  status=1
fi
exit "$status"
