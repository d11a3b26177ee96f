#!/usr/bin/env bash
# Runs a Windows test program under wine with COM ports mapped the way wine's users map
# them: a value under HKLM\Software\Wine\Ports naming the Unix device of each port. Wine's
# mount manager reads those values when the prefix starts, makes the port a device
# (dosdevices/comN) and publishes it where Windows publishes serial ports
# (HARDWARE\DEVICEMAP\SERIALCOMM). So this uses a prefix of its own, PREFIX-ports, and ends
# its wine server before the program runs:
#   with-mapped-ports.sh RUNNER PREFIX PROGRAM.exe [ARGS...]
# RUNNER is wine-run.sh. Each port leads to a pseudo-terminal of its own, held open while
# the program runs. The program learns the mapped names from QVT_TEST_MAPPED_PORTS.
set -euo pipefail

if [ $# -lt 3 ]; then
  echo "usage: $0 RUNNER PREFIX PROGRAM [ARGS...]" >&2
  exit 2
fi
runner="$1"
prefix="$2-ports"
shift 2

# Not in numeric order, and COM10 among them, so the order the test sees is not an
# accident of how they were added.
ports=(COM10 COM2 COM5)

work="$(mktemp -d "${TMPDIR:-/tmp}/qvt-mapped-ports.XXXXXX")"
holder_pid=""
cleanup() {
  if [ -n "$holder_pid" ]; then
    kill "$holder_pid" 2>/dev/null || true
    wait "$holder_pid" 2>/dev/null || true
  fi
  "$runner" "$prefix" --stop || true
  rm -rf "$work"
}
trap cleanup EXIT

"$runner" "$prefix" --init || {
  echo "with-mapped-ports.sh: the wine prefix $prefix could not be created" >&2
  exit 2
}

# One pseudo-terminal a port, their paths on stdout, held until SIGTERM.
python3 -u -c '
import os, pty, signal, sys
held = [pty.openpty() for _ in range(int(sys.argv[1]))]
for master, slave in held:
    print(os.ttyname(slave))
signal.sigwait({signal.SIGTERM})
' "${#ports[@]}" >"$work/ptys" &
holder_pid=$!
for _ in $(seq 1 100); do
  [ "$(wc -l <"$work/ptys")" -ge "${#ports[@]}" ] && break
  kill -0 "$holder_pid" 2>/dev/null || break
  sleep 0.05
done
mapfile -t ptys <"$work/ptys"
if [ "${#ptys[@]}" -lt "${#ports[@]}" ]; then
  echo "with-mapped-ports.sh: the pseudo-terminals were not made" >&2
  exit 2
fi

{
  printf 'Windows Registry Editor Version 5.00\r\n\r\n'
  printf '[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
  for i in "${!ports[@]}"; do
    printf '"%s"="%s"\r\n' "${ports[$i]}" "${ptys[$i]}"
  done
} >"$work/ports.reg"
"$runner" "$prefix" reg.exe import "Z:${work//\//\\}\\ports.reg" </dev/null >/dev/null 2>&1 || {
  echo "with-mapped-ports.sh: could not write the port mapping into $prefix" >&2
  exit 2
}
# The mount manager maps the ports when the prefix starts: start it afresh.
"$runner" "$prefix" --stop

export QVT_TEST_MAPPED_PORTS
QVT_TEST_MAPPED_PORTS="$(IFS=,; echo "${ports[*]}")"
"$runner" "$prefix" "$@"
