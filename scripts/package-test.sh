#!/usr/bin/env bash
# Builds the Debian package from a Release tree in build-deb/ and checks it as a user would
# get it: its files, its desktop entry, its dependencies, and that the packaged program
# starts (offscreen), creates its log file and names the system on its first console line.
# Installs nothing: scripts/deps.sh does. Ends with "package-test: N passed, N failed";
# exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QVT_DEB_BUILD_DIR:-$root/build-deb}"  # the build tree; QVT_DEB_BUILD_DIR may name another

passed=0
failed=0
pass() {
  passed=$((passed + 1))
  echo "  ok    $*"
}
flunk() {
  failed=$((failed + 1))
  echo "  FAIL  $*" >&2
}
check() {  # check DESCRIPTION COMMAND...
  local what="$1"
  shift
  if "$@"; then pass "$what"; else flunk "$what"; fi
}
abort() {
  echo "package-test: FAILED: $*" >&2
  exit 1
}

for tool in cmake cpack dpkg-deb dpkg-shlibdeps python3; do
  command -v "$tool" >/dev/null || abort "$tool is missing: run scripts/deps.sh first"
done

echo "=== Release build in $build ==="
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQVT_BUILD_TESTS=OFF -DQVT_BUILD_GUI=ON >/dev/null || abort "configuring failed"
cmake --build "$build" --parallel 2 || abort "the build failed"

echo "=== cpack -G DEB ==="
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB) || abort "cpack failed"
debs=("$build"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || abort "expected one .deb in $build"
deb="${debs[0]}"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"

tmp=""
app_pid=""
sim_pid=""
cleanup() {
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
    kill -KILL "$app_pid" 2>/dev/null || true
  fi
  # meter-sim removes its link when it ends: it is stopped before its folder goes.
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  if [ -n "$tmp" ]; then rm -rf "$tmp"; fi
}
trap cleanup EXIT
tmp="$(mktemp -d "${TMPDIR:-/tmp}/qvt-package-test.XXXXXX")"

echo "=== contents of $(basename "$deb") ==="
dpkg-deb -x "$deb" "$tmp/root" || abort "dpkg-deb -x failed"
check "file name tarvemo-qvt-stream_${version}_*.deb" \
  test "$(basename "$deb" | sed -E 's/_[^_]+\.deb$//')" = "tarvemo-qvt-stream_${version}"
for program in /usr/bin/tarvemo-qvt-stream /usr/bin/qvt-poll /usr/bin/meter-sim; do
  check "$program is an executable" test -x "$tmp/root$program"
done
desktop="$tmp/root/usr/share/applications/tarvemo-qvt-stream.desktop"
icon="$tmp/root/usr/share/icons/hicolor/scalable/apps/tarvemo-qvt-stream.svg"
check "desktop entry present" test -f "$desktop"
check "icon present" test -f "$icon"
unexpected="$(cd "$tmp/root" && find . -type f | sort | grep -vxE \
  './usr/bin/(tarvemo-qvt-stream|qvt-poll|meter-sim)|./usr/share/applications/tarvemo-qvt-stream.desktop|./usr/share/icons/hicolor/scalable/apps/tarvemo-qvt-stream.svg' || true)"
check "nothing else in the package${unexpected:+ (found: $unexpected)}" test -z "$unexpected"

if command -v desktop-file-validate >/dev/null; then
  check "desktop-file-validate accepts the entry" desktop-file-validate "$desktop"
else
  echo "  (desktop-file-validate not installed: package desktop-file-utils)"
fi
for key in "Type=Application" "Name=Tarvemo QVT Stream" "Exec=tarvemo-qvt-stream" \
  "Icon=tarvemo-qvt-stream" "Terminal=false"; do
  check "desktop entry has $key" grep -qxF "$key" "$desktop"
done
check "desktop entry is in Utility" grep -qE '^Categories=(.*;)?Utility;' "$desktop"
check "icon is well-formed SVG" python3 -c \
  'import sys, xml.etree.ElementTree as T; r = T.parse(sys.argv[1]).getroot(); sys.exit(r.tag != "{http://www.w3.org/2000/svg}svg")' \
  "$icon"

# The packaged poller against the packaged device: one round, decoded, exit status 0.
"$tmp/root/usr/bin/meter-sim" --link "$tmp/ttyMETER" >"$tmp/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do [ -e "$tmp/ttyMETER" ] && break; sleep 0.05; done
poll_status=0
"$tmp/root/usr/bin/qvt-poll" --port "$tmp/ttyMETER" --service 100,101 --count 1 --format csv \
  >"$tmp/poll.csv" 2>"$tmp/poll.err" </dev/null || poll_status=$?
kill -TERM "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
check "qvt-poll polls meter-sim with exit status 0 (got $poll_status: $(cat "$tmp/poll.err"))" \
  test "$poll_status" -eq 0
check "qvt-poll wrote a header and two ok rows" \
  test "$(tail -n +2 "$tmp/poll.csv" | cut -d, -f3 | tr '\n' ' ')" = "ok ok "

echo "=== dpkg-deb -I ==="
info="$(dpkg-deb -I "$deb")"
echo "$info"
field() { sed -n "s/^ $1: //p" <<<"$info"; }
check "Package: tarvemo-qvt-stream" test "$(field Package)" = "tarvemo-qvt-stream"
check "Version: $version" test "$(field Version)" = "$version"
check "Maintainer: Tarvemo QVT Stream developers" \
  test "$(field Maintainer)" = "Tarvemo QVT Stream developers"
depends="$(field Depends)"
# The package names in Depends, one a line, without versions.
depends_on() { tr ',' '\n' <<<"$depends" | sed -E 's/^ +//; s/[ (].*//' | grep -qxF "$1"; }
for lib in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6; do
  check "Depends names $lib" depends_on "$lib"
done
# The ports are found without Qt's serial-port module; the package must not pull it in.
not_depends_on() { ! depends_on "$1"; }
check "Depends does not name libqt6serialport6" not_depends_on libqt6serialport6

echo "=== the packaged program, offscreen ==="
mkdir -p "$tmp/work"
(cd "$tmp/work" && exec env QT_QPA_PLATFORM=offscreen "$tmp/root/usr/bin/tarvemo-qvt-stream" \
  </dev/null >"$tmp/stdout" 2>"$tmp/stderr") &
app_pid=$!
created=""
for _ in $(seq 1 200); do
  if grep -qs "Лог-файл создан: logs/tarvemo_qvt_" "$tmp"/work/logs/tarvemo_qvt_*.log; then
    created=yes
    break
  fi
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
check "log file created with \"Лог-файл создан:\"" test -n "$created"
if kill -0 "$app_pid" 2>/dev/null; then
  pass "still running with its window open"
  kill -TERM "$app_pid"
  wait "$app_pid" 2>/dev/null || true
else
  wait "$app_pid" 2>/dev/null || true
  flunk "still running with its window open (it ended; error output: $(cat "$tmp/stderr"))"
fi
app_pid=""
expected="Запуск на $(uname -s) $(uname -r)"
first="$(head -n 1 "$tmp/stdout")"
check "first console line \"$expected\" (got \"$first\")" test "$first" = "$expected"

echo "package-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
