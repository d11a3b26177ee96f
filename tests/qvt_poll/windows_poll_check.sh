#!/usr/bin/env bash
# qvt-poll.exe under wine against a COM port whose far end is the echoing pty peer
# (tests/windows/pty_peer.py), started by with-pty-peer.sh, which calls this script as its
# runner:  windows_poll_check.sh PREFIX qvt-poll.exe
# With the default pairs (Sku = SPC, Adr = APC) an echoed request reads as a reply that answers
# it: service 2 comes back as a volume-reset confirmation and service 252 as a status byte,
# both decoded; service 100 comes back as the request's own copy alone, no reply.
set -uo pipefail
prefix="$1"
exe="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
wine_run="$here/../windows/wine-run.sh"
com="${QVT_TEST_COM:?run me through with-pty-peer.sh}"
peer_dir="$(sed -e 's/^Z://' -e 's|\\|/|g' <<<"${QVT_TEST_PEER_DIR:?}")"
work="$(mktemp -d "${TMPDIR:-/tmp}/qvt-poll-win.XXXXXX")"
trap 'rm -rf "$work"' EXIT

failed=0
check() {  # check DESCRIPTION COMMAND...
  local what="$1"
  shift
  if "$@"; then echo "  ok    $what"; else echo "  FAIL  $what" >&2; failed=1; fi
}
poll() {  # poll ARGS...: runs qvt-poll.exe, its output in $work/out, errors in $work/err
  status=0
  "$wine_run" "$prefix" "$exe" "$@" >"$work/out" 2>"$work/err" </dev/null || status=$?
}
outcomes() { tail -n +2 "$work/out" | tr -d '\r' | cut -d, -f3 | tr '\n' ' '; }

poll --port "$com" --service 2,252 --count 2 --interval 0 --format csv
check "decoded echoes give exit 0 (got $status: $(cat "$work/err"))" test "$status" -eq 0
check "four ok rows (got: $(outcomes))" test "$(outcomes)" = "ok ok ok ok "
check "records end in CRLF on Windows" grep -q $'^time,service,outcome.*\r$' "$work/out"
check "the request and its echo in hex" \
  grep -q '^[^,]*,252,ok,01 01 01 01 FC 11 00 11,01 01 01 01 FC 11 00 11,' "$work/out"

poll --port "$com" --service 100 --count 1 --format jsonl
check "an echo without a reply gives exit 1 (got $status)" test "$status" -eq 1
check "outcome no_reply, the echo named" \
  grep -q '"outcome":"no_reply".*"echo":1.*"error":"only the echo of the request came back"' "$work/out"

poll --port "$com" --service 2 --count 1
check "text: the window's lines, stamped" grep -q '^\[20.*\]   Сброс объема выполнен' "$work/out"

poll --port COM99 --service 100 --count 1
check "a port that will not open gives exit 2 (got $status)" test "$status" -eq 2
check "naming the port ($(cat "$work/err"))" grep -q '^qvt-poll: cannot open COM99: ' "$work/err"

poll --port "$com" --service 100 --sku 300
check "a field out of range gives exit 2 (got $status)" test "$status" -eq 2

# The device goes away: without --reconnect the run ends with a port_error record.
"$wine_run" "$prefix" "$exe" --port "$com" --service 2 --interval 100 --format csv \
  >"$work/out" 2>"$work/err" </dev/null &
pid=$!
for _ in $(seq 1 100); do
  [ "$(tail -n +2 "$work/out" | wc -l)" -ge 3 ] && break
  sleep 0.1
done
touch "$peer_dir/hangup"
status=""
for _ in $(seq 1 150); do
  if ! kill -0 "$pid" 2>/dev/null; then
    status=0
    wait "$pid" || status=$?
    break
  fi
  sleep 0.1
done
if [ -z "$status" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; status=timeout; fi
check "a device that goes away ends the run with exit 1 (got $status)" test "$status" = 1
check "ok rows, then port_error last (got: $(outcomes))" \
  bash -c '[[ "$1" == ok\ *port_error\  ]]' _ "$(outcomes)"

exit "$failed"
