#!/usr/bin/env bash
# The long-running build scripts with stand-ins for what they would build or fetch, in a
# folder of their own: build-qt-windows.sh refuses a Qt it cannot find and stops its whole
# build (the compilers too) when it is stopped; build-sqlite-windows.sh names its cache after
# the version and takes a complete one as it is; release.sh leaves in dist/ exactly the files
# of a release. Nothing is built, fetched or installed, and no real cache is touched.
# Ends with "build-scripts: N passed, N failed"; exits non-zero on any failure.
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

work="$(mktemp -d "${TMPDIR:-/tmp}/qvt-build-scripts.XXXXXX")"
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok    $*"; }
bad() { failed=$((failed + 1)); echo "FAIL  $*" >&2; }

# Stand-ins for the system's tools, first in PATH.
fakes="$work/bin"
mkdir -p "$fakes"
fake() {  # fake NAME BODY
  printf '#!/usr/bin/env bash\n%s\n' "$2" >"$fakes/$1"
  chmod +x "$fakes/$1"
}
fake dpkg-query 'echo -n "6.4.2+dfsg-test"'
fake dpkg 'case "$1" in
  -L) cat "$FAKE_QT_FILES" ;;
  --print-architecture) echo amd64 ;;
  *) exit 1 ;;
esac'
fake x86_64-w64-mingw32-g++-posix 'exit 0'
fake dpkg-source 'exit 0'
fake apt-cache 'exit 0'  # serves nothing
fake apt-get 'echo "apt-get must not be reached here" >&2; exit 1'
# cmake: configuring and building do nothing; with FAKE_COMPILER_PID set a build starts a
# "compiler" that runs until it is stopped, and notes its process id there.
fake cmake 'if [ "${1:-}" = --build ] && [ -n "${FAKE_COMPILER_PID:-}" ]; then
  sleep 300 &
  echo $! >"$FAKE_COMPILER_PID"
  wait
fi'
export PATH="$fakes:$PATH" XDG_CACHE_HOME="$work/cache"
export FAKE_QT_FILES="$work/qt-files"

# --- build-qt-windows.sh ---------------------------------------------------------------------
qt_script="$repo/scripts/build-qt-windows.sh"
export QVT_QT_WIN_CACHE="$work/qt"

# qt6-base-dev that lists no Qt6Config.cmake: refused before any folder is made.
printf '/usr/include/x86_64-linux-gnu/qt6/QtCore/QtCore\n' >"$FAKE_QT_FILES"
out="$(bash "$qt_script" 2>&1)"
status=$?
if [ "$status" -ne 0 ] && grep -q "CMake directory was not found" <<<"$out" &&
  [ ! -e "$work/qt.work" ]; then
  ok "build-qt-windows: no Qt6Config.cmake is refused"
else
  bad "build-qt-windows: no Qt6Config.cmake gave status $status: $out"
fi

# With it, the check passes and the script goes on to the source (whose look-up fails here).
mkdir -p "$work/usr/lib/cmake/Qt6"
touch "$work/usr/lib/cmake/Qt6/Qt6Config.cmake"
printf '%s\n' "$work/usr/lib/cmake/Qt6/Qt6Config.cmake" >"$FAKE_QT_FILES"
out="$(bash "$qt_script" 2>&1)"
if grep -q "no archive serves qt6-base-dev" <<<"$out"; then
  ok "build-qt-windows: a listed Qt6Config.cmake passes the check"
else
  bad "build-qt-windows: a listed Qt6Config.cmake: $out"
fi

# A build taken up again (the source is there), stopped while it builds: the compiler under
# cmake --build goes with it.
mkdir -p "$work/qt.work/src"
touch "$work/qt.work/.qvt-qt-work" "$work/qt.work/src/.qvt-unpacked"
FAKE_COMPILER_PID="$work/compiler.pid" bash "$qt_script" >"$work/qt-build.out" 2>&1 &
script_pid=$!
for _ in $(seq 100); do [ -s "$work/compiler.pid" ] && break; sleep 0.1; done
compiler="$(cat "$work/compiler.pid" 2>/dev/null)"
# Gone: no such process, or a zombie that nobody has reaped yet.
gone() { [ ! -e "/proc/$1" ] || grep -q ') Z ' "/proc/$1/stat" 2>/dev/null; }
if [ -z "$compiler" ]; then
  bad "build-qt-windows: the build never started: $(cat "$work/qt-build.out")"
  kill "$script_pid" 2>/dev/null
else
  kill -TERM "$script_pid"
  wait "$script_pid" 2>/dev/null
  for _ in $(seq 50); do gone "$compiler" && break; sleep 0.1; done
  if gone "$compiler"; then
    ok "build-qt-windows: stopped, its build's compiler is stopped too"
  else
    bad "build-qt-windows: stopped, its build's compiler $compiler runs on"
    kill "$compiler" 2>/dev/null
  fi
fi
unset QVT_QT_WIN_CACHE

# --- build-sqlite-windows.sh -----------------------------------------------------------------
sqlite_script="$repo/scripts/build-sqlite-windows.sh"
for tool in x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-ar tclsh cc make; do
  fake "$tool" 'exit 0'
done

# The cache is named after the version, with the characters a folder name does without.
out="$(bash "$sqlite_script" --path 2>&1)"
if [ "$out" = "$work/cache/tarvemo-qvt-stream/sqlite-6.4.2_dfsg-test-mingw64" ]; then
  ok "build-sqlite-windows: the cache is named after the version"
else
  bad "build-sqlite-windows: --path printed: $out"
fi

export QVT_SQLITE_WIN_CACHE="$work/sqlite"
# A complete cache of this version: its path, and nothing fetched (apt-get would fail).
mkdir -p "$work/sqlite"
echo "6.4.2+dfsg-test" >"$work/sqlite/.qvt-complete"
out="$(bash "$sqlite_script" 2>/dev/null)"
if [ "$out" = "$work/sqlite" ] && [ ! -e "$work/sqlite.work" ]; then
  ok "build-sqlite-windows: a complete cache is taken as it is"
else
  bad "build-sqlite-windows: a complete cache gave: $out"
fi
# Of another version: built again, which here stops at the source's look-up.
echo "3.0.0-1" >"$work/sqlite/.qvt-complete"
out="$(bash "$sqlite_script" 2>&1)"
status=$?
if [ "$status" -ne 0 ] && grep -q "no archive serves libsqlite3-dev 6.4.2+dfsg-test" <<<"$out"; then
  ok "build-sqlite-windows: a cache of another version is built again"
else
  bad "build-sqlite-windows: a cache of another version gave status $status: $out"
fi
# A work folder that is not the script's is left alone.
rm -rf "$work/sqlite.work"
mkdir -p "$work/sqlite.work" && touch "$work/sqlite.work/precious"
out="$(bash "$sqlite_script" 2>&1)"
if grep -q "is not this script's build folder" <<<"$out" && [ -e "$work/sqlite.work/precious" ]; then
  ok "build-sqlite-windows: a work folder of someone else's is refused"
else
  bad "build-sqlite-windows: a foreign work folder: $out"
fi
unset QVT_SQLITE_WIN_CACHE

# --- release.sh ------------------------------------------------------------------------------
# A checkout of its own: the real release.sh, windows-build.sh and their helpers; stand-ins
# for what builds and tests the packages, each making the file the real one would.
version=0.1.0
root="$work/checkout"
mkdir -p "$root/scripts/lib" "$root/tests/windows" "$work/qt-cache/bin"
cp "$repo/scripts/release.sh" "$repo/scripts/windows-build.sh" "$root/scripts/"
cp "$repo"/scripts/lib/*.sh "$root/scripts/lib/"
echo "project(tarvemo_qvt_stream VERSION $version LANGUAGES CXX)" >"$root/CMakeLists.txt"
echo "qt 6.4.2+dfsg-test" >"$root/THIRD-PARTY-NOTICES.txt"
cp "$repo/.gitignore" "$root/.gitignore"
script() {  # script PATH BODY: a stand-in script in the checkout
  printf '#!/usr/bin/env bash\n%s\n' "$2" >"$root/$1"
  chmod +x "$root/$1"
}
script scripts/deps.sh 'exit 0'
script scripts/package-test.sh 'mkdir -p "$QVT_DEB_BUILD_DIR"
touch "$QVT_DEB_BUILD_DIR/tarvemo-qvt-stream_'$version'_amd64.deb" \
  "$QVT_DEB_BUILD_DIR/tarvemo-qvt-stream-tools_'$version'_amd64.deb"'
script scripts/build-qt-windows.sh 'echo '"$work/qt-cache"
script scripts/build-sqlite-windows.sh 'echo '"$work/sqlite-cache"
script tests/windows/window_test.sh '[ -f "$1" ] && [ -f "$2" ]'
touch "$work/qt-cache/.qvt-complete"
printf '#!/usr/bin/env bash\nmkdir -p "$4"\necho CMAKE_PROJECT_VERSION:STATIC=%s >"$4/CMakeCache.txt"\n' \
  "$version" >"$work/qt-cache/bin/qt-cmake"
chmod +x "$work/qt-cache/bin/qt-cmake"
fake cpack 'case "$2" in
  ZIP) touch tarvemo-qvt-stream-'$version'-win64.zip ;;
  NSIS) touch tarvemo-qvt-stream-'$version'-win64-setup.exe ;;
esac'
for tool in makensis zip rsvg-convert icotool; do fake "$tool" 'exit 0'; done
git -C "$root" init -q && git -C "$root" add -A &&
  git -C "$root" -c user.name=test -c user.email=test@example.org commit -q -m release ||
  bad "release: the test's checkout could not be made"

# What earlier runs left: the Windows files of scripts/windows-build.sh in dist/windows/ and
# an older release's source archive.
mkdir -p "$root/dist/windows"
touch "$root/dist/windows/tarvemo-qvt-stream-$version-win64.zip" \
  "$root/dist/windows/tarvemo-qvt-stream-$version-win64-setup.exe" \
  "$root/dist/tarvemo-qvt-stream-0.0.9.tar.gz"
expected="SHA256SUMS
tarvemo-qvt-stream-$version-win64-setup.exe
tarvemo-qvt-stream-$version-win64.zip
tarvemo-qvt-stream-$version.tar.gz
tarvemo-qvt-stream-tools_${version}_amd64.deb
tarvemo-qvt-stream_${version}_amd64.deb"
if bash "$root/scripts/release.sh" >"$work/release.out" 2>&1; then
  got="$(ls -A "$root/dist" | LC_ALL=C sort)"
  if [ "$got" = "$(LC_ALL=C sort <<<"$expected")" ]; then
    ok "release: dist/ holds exactly the six files"
  else
    bad "release: dist/ holds: $got"
  fi
  (cd "$root/dist" && sha256sum --quiet -c SHA256SUMS) && ok "release: SHA256SUMS checks" ||
    bad "release: SHA256SUMS does not check"
else
  bad "release: failed: $(cat "$work/release.out")"
fi

# A file of someone else's in dist/ stops the release before anything is built.
rm -rf "$root/dist" "$root/build-deb"
mkdir -p "$root/dist"
touch "$root/dist/notes.txt"
if bash "$root/scripts/release.sh" --debian-only >"$work/release.out" 2>&1; then
  bad "release: went on with notes.txt in dist/"
elif grep -q "notes.txt" "$work/release.out" && [ ! -e "$root/build-deb" ] &&
  [ -f "$root/dist/notes.txt" ]; then
  ok "release: a stranger's file in dist/ stops it first, and stays"
else
  bad "release: with notes.txt in dist/: $(cat "$work/release.out")"
fi

echo "build-scripts: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
