#!/usr/bin/env bash
# Builds the two Debian packages from a Release tree in build-deb/ with Debian's hardening
# flags, and checks them as a maintainer and a user would: lintian (no error, no warning, no
# hardening or stripping note), their files and fields, that the command-line package needs
# no Qt, that packing the same tree twice gives the same bytes, that the packaged poller
# polls the packaged virtual meter, that the packaged service window starts (offscreen),
# creates its log file and names the system on its first console line, and that the packaged
# stand window starts and stays up.
# Installs nothing: scripts/deps.sh does. Ends with "package-test: N passed, N failed";
# exits non-zero on any failure. The packages are left in build-deb/ (scripts/release.sh
# takes them from there).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/lib/generator.sh"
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

for tool in cmake cpack dpkg-deb dpkg-shlibdeps dpkg-buildflags dpkg-parsechangelog lintian \
  python3; do
  command -v "$tool" >/dev/null || abort "$tool is missing: run scripts/deps.sh first"
done

# Every file in the packages carries this time: the release's commit time, or for a tree
# that is no git checkout (the source archive) the time of the changelog's last entry.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct 2>/dev/null ||
    dpkg-parsechangelog -l "$root/packaging/debian/changelog" -S Timestamp)"
fi
export SOURCE_DATE_EPOCH
# With ccache, no paths rewritten to relative ones: the debug information, and with it the
# programs' build IDs, would then depend on where the checkout is.
export CCACHE_BASEDIR=

# Debian's flags for the packages only (fortify, stack protector, relro, bindnow, PIE; the
# source path mapped to "."); the developer builds keep their own. dpkg-buildflags runs in
# the source folder, which its path mapping names.
flags="$(cd "$root" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
cxxflags="$(bash -c "$flags"$'\n''echo "$CPPFLAGS $CXXFLAGS"')"
ldflags="$(bash -c "$flags"$'\n''echo "$LDFLAGS"')"

echo "=== Release build in $build, hardened: $cxxflags $ldflags ==="
cmake -S "$root" -B "$build" -G "$(cmake_generator "$build")" -DCMAKE_BUILD_TYPE=Release \
  -DQVT_BUILD_TESTS=OFF -DQVT_BUILD_GUI=ON \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null ||
  abort "configuring failed"
cmake --build "$build" --parallel 2 || abort "the build failed"

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
arch="$(dpkg --print-architecture)"
window_deb="$build/tarvemo-qvt-stream_${version}_${arch}.deb"
tools_deb="$build/tarvemo-qvt-stream-tools_${version}_${arch}.deb"

echo "=== cpack -G DEB ==="
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB) || abort "cpack failed"
made="$(cd "$build" && ls ./*.deb | LC_ALL=C sort | tr '\n' ' ')"
check "cpack made the two packages (made: $made)" \
  test "$made" = "./$(basename "$tools_deb") ./$(basename "$window_deb") "
[ -f "$window_deb" ] && [ -f "$tools_deb" ] || abort "the packages are missing"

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

echo "=== lintian ==="
# Every tag is shown; errors and warnings fail, and so do the notes that a program was built
# without the hardening flags or keeps sections it has no use for.
lintian_status=0
lintian --info --display-info --fail-on error,warning "$window_deb" "$tools_deb" \
  >"$tmp/lintian.out" 2>&1 || lintian_status=$?
sed 's/^/    /' "$tmp/lintian.out"
check "lintian: no error or warning (status $lintian_status)" test "$lintian_status" -eq 0
notes="$(grep -E '^[EWI]: .*(hardening-|binary-has-unneeded-section)' "$tmp/lintian.out" || true)"
check "lintian: no hardening or unneeded-section note${notes:+ ($notes)}" test -z "$notes"

echo "=== the same tree packed again gives the same bytes ==="
mkdir -p "$tmp/again"
(cd "$build" && cpack -G DEB -B "$tmp/again" >"$tmp/again.log" 2>&1) ||
  { cat "$tmp/again.log" >&2; abort "cpack failed the second time"; }
for deb in "$window_deb" "$tools_deb"; do
  check "$(basename "$deb") packed twice is byte-identical" \
    cmp -s "$deb" "$tmp/again/$(basename "$deb")"
done

# Lists the files of a package, one a line, sorted: "./usr/bin/qvt-poll".
files_of() { dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | sort; }
for pkg in window tools; do
  if [ "$pkg" = window ]; then
    deb="$window_deb" name=tarvemo-qvt-stream
    expected_files="./usr/bin/tarvemo-qvt-stand
./usr/bin/tarvemo-qvt-stream
./usr/share/applications/tarvemo-qvt-stand.desktop
./usr/share/applications/tarvemo-qvt-stream.desktop
./usr/share/doc/tarvemo-qvt-stream/changelog.gz
./usr/share/doc/tarvemo-qvt-stream/copyright
./usr/share/icons/hicolor/scalable/apps/tarvemo-qvt-stand.svg
./usr/share/icons/hicolor/scalable/apps/tarvemo-qvt-stream.svg
./usr/share/man/man1/tarvemo-qvt-stand.1.gz
./usr/share/man/man1/tarvemo-qvt-stream.1.gz"
  else
    deb="$tools_deb" name=tarvemo-qvt-stream-tools
    expected_files="./usr/bin/meter-sim
./usr/bin/qvt-poll
./usr/bin/qvt-verify
./usr/share/doc/tarvemo-qvt-stream-tools/changelog.gz
./usr/share/doc/tarvemo-qvt-stream-tools/copyright
./usr/share/man/man1/meter-sim.1.gz
./usr/share/man/man1/qvt-poll.1.gz
./usr/share/man/man1/qvt-verify.1.gz"
  fi
  echo "=== $(basename "$deb") ==="
  got_files="$(files_of "$deb")"
  check "$name holds exactly its files$(diff <(echo "$expected_files") <(echo "$got_files") |
    sed -n 's/^[<>]/;/p' | tr '\n' ' ')" test "$got_files" = "$expected_files"
  dpkg-deb -x "$deb" "$tmp/root" || abort "dpkg-deb -x failed"
  doc="$tmp/root/usr/share/doc/$name"
  check "$name: copyright is the MIT licence in Debian's machine-readable format" \
    grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$doc/copyright"
  check "$name: changelog.gz's last entry is version $version" \
    test "$(zcat "$doc/changelog.gz" | head -n 1 | sed -E 's/^[^ ]+ \(([^)]*)\).*/\1/')" = "$version"

  info="$(dpkg-deb -I "$deb")"
  echo "$info" | sed -n '/^ Architecture:/,$p'
  field() { sed -n "s/^ $1: //p" <<<"$info"; }
  check "$name: Package, Version $version, Section comm, Source tarvemo-qvt-stream" \
    test "$(field Package) $(field Version) $(field Section) $(field Source)" = \
    "$name $version comm tarvemo-qvt-stream"
  check "$name: Maintainer with an address ($(field Maintainer))" \
    grep -qE '^[^<>]+ <[^@<> ]+@[^@<> ]+\.[a-z]+>$' <<<"$(field Maintainer)"
  depends="$(field Depends)"
  # The package names in Depends, one a line, without versions.
  depends_on() { tr ',|' '\n\n' <<<"$depends" | sed -E 's/^ +//; s/[ (].*//' | grep -qxF "$1"; }
  for lib in libc6 libstdc++6; do
    check "$name: Depends names $lib" depends_on "$lib"
  done
  if [ "$pkg" = window ]; then
    # libqt6printsupport6: the stand window prints its certificates (a program that links the
    # library but calls nothing of it is left without it by the linker, and fails here).
    for lib in libqt6core6 libqt6gui6 libqt6widgets6 libqt6printsupport6; do
      check "$name: Depends names $lib" depends_on "$lib"
    done
    # The ports are found without Qt's serial-port module; the package must not pull it in.
    check "$name: Depends does not name libqt6serialport6" eval '! depends_on libqt6serialport6'
  else
    check "$name: Depends names no Qt library ($depends)" eval '! grep -qi qt <<<"$depends"'
  fi
done

# The two windows' menu entries: each with its own program, icon and name; the service
# window with the utilities, the stand window there too and among the engineering tools.
for entry in "tarvemo-qvt-stream:Tarvemo QVT Stream:Utility;" \
  "tarvemo-qvt-stand:Tarvemo QVT Stand:Utility;Engineering;"; do
  IFS=: read -r program title categories <<<"$entry"
  desktop="$tmp/root/usr/share/applications/$program.desktop"
  icon="$tmp/root/usr/share/icons/hicolor/scalable/apps/$program.svg"
  if command -v desktop-file-validate >/dev/null; then
    check "desktop-file-validate accepts $program.desktop" desktop-file-validate "$desktop"
  else
    echo "  (desktop-file-validate not installed: package desktop-file-utils)"
  fi
  for key in "Type=Application" "Name=$title" "Exec=$program" "Icon=$program" "Terminal=false" \
    "Categories=$categories"; do
    check "$program.desktop has $key" grep -qxF "$key" "$desktop"
  done
  check "$program.desktop has a Russian GenericName and Comment" \
    test "$(grep -cE '^(GenericName|Comment)\[ru\]=.' "$desktop")" -eq 2
  check "$program.svg is well-formed SVG" python3 -c \
    'import sys, xml.etree.ElementTree as T; r = T.parse(sys.argv[1]).getroot(); sys.exit(r.tag != "{http://www.w3.org/2000/svg}svg")' \
    "$icon"
done
check "the two windows' icons differ" eval '! cmp -s \
  "$tmp/root/usr/share/icons/hicolor/scalable/apps/tarvemo-qvt-stream.svg" \
  "$tmp/root/usr/share/icons/hicolor/scalable/apps/tarvemo-qvt-stand.svg"'

echo "=== the packaged programs ==="
for program in qvt-poll qvt-verify meter-sim; do
  got="$("$tmp/root/usr/bin/$program" --version 2>&1 || true)"
  check "$program --version prints \"$program $version\" (got \"$got\")" \
    test "$got" = "$program $version"
done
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

echo "=== the packaged stand window, offscreen ==="
# With a home of its own: the operator's choices it remembers and its results database go
# there, not into the home of whoever runs this test.
mkdir -p "$tmp/stand-home"
(cd "$tmp/stand-home" && exec env HOME="$tmp/stand-home" XDG_CONFIG_HOME="$tmp/stand-home/.config" \
  XDG_DATA_HOME="$tmp/stand-home/.local/share" QT_QPA_PLATFORM=offscreen \
  "$tmp/root/usr/bin/tarvemo-qvt-stand" </dev/null >"$tmp/stand.out" 2>"$tmp/stand.err") &
app_pid=$!
# Started when it is still up after three seconds: a library it cannot load, or a failure
# while its window is made, ends it before that.
for _ in $(seq 1 30); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$app_pid" 2>/dev/null; then
  pass "tarvemo-qvt-stand still running with its window open after 3 s"
  kill -TERM "$app_pid"
  wait "$app_pid" 2>/dev/null || true
else
  wait "$app_pid" 2>/dev/null || true
  flunk "tarvemo-qvt-stand still running with its window open after 3 s (it ended; error output: $(cat "$tmp/stand.err"))"
fi
app_pid=""

echo "package-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
