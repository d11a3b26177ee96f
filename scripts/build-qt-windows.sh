#!/usr/bin/env bash
# Builds Qt for 64-bit Windows (mingw-w64, posix threads) from Debian's own source of the
# Qt the system ships, and installs it into a cache outside the work tree:
#   ${XDG_CACHE_HOME:-~/.cache}/tarvemo-qvt-stream/qt-VERSION-mingw64-SWITCHES
# (QVT_QT_WIN_CACHE names another place; SWITCHES is a short digest of this script's
# switches, so a change of them makes a cache of its own). Only what the windows need is
# built: Core, Gui, Widgets, PrintSupport (the stand window prints certificates), the Windows
# platform plugin and the Windows style plugin. (Qt 6.4's Windows platform plugin and print
# engine need its DirectWrite font engine, which Qt builds only with Direct2D: Direct2D
# stays; its second platform plugin, qdirect2d, which compiles the Windows plugin's sources
# again, does not: Direct2D 1.1 is off. The image format plugins are off: the programs read
# no GIF, ICO or JPEG.) The system's Qt host tools (moc, rcc, uic) drive the build,
# so the version must be the system's.
# Does nothing when the cache is complete. An interrupted build is taken up where it stopped
# the next time. On a 2-core machine a cold build takes about half an hour and about 2 GB of
# disk while it runs; the cache then holds about 80 MB.
# The source package is fetched with a private apt source list given by options: the
# machine's apt configuration is not changed.
#   scripts/build-qt-windows.sh            build when missing, then print the cache's path
#   scripts/build-qt-windows.sh --path     only print where the cache is (built or not)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/lib/progress.sh"
. "$root/scripts/lib/remove-tree.sh"

fail() {
  echo "build-qt-windows: $*" >&2
  exit 1
}

qt_version="$(dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null || true)"
[ -n "$qt_version" ] || fail "qt6-base-dev is not installed: run scripts/deps.sh first"
# OpenGL is off as the configure script's -no-opengl puts it (INPUT_opengl=no): switching
# off only the feature leaves Windows' dynamic OpenGL on, and the platform plugin does not
# compile so. Tablet events are off: Debian's source leaves out the tablet library's headers
# that the Windows platform plugin needs for them, and the tool has no use for tablets.
switches=(
  -DQVT_MINGW_STATIC_RUNTIME=OFF
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=ON
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
  -DINPUT_opengl=no -DFEATURE_opengl=OFF -DFEATURE_opengl_dynamic=OFF -DFEATURE_dynamicgl=OFF
  -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF
  -DFEATURE_testlib=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF
  -DFEATURE_direct2d1_1=OFF
  -DFEATURE_gif=OFF -DFEATURE_ico=OFF -DFEATURE_jpeg=OFF
  -DFEATURE_tabletevent=OFF
)
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/tarvemo-qvt-stream"
switches_digest="$(printf '%s\n' "${switches[@]}" | sha256sum | cut -c1-8)"
cache="${QVT_QT_WIN_CACHE:-$cache_root/qt-${qt_version//[:+~]/_}-mingw64-$switches_digest}"
# The cache is removed before an install: it must be a path of its own (see remove_tree).
case "$cache" in /*) ;; *) cache="$PWD/$cache" ;; esac
cache="$(realpath -m -s -- "$cache")"
stamp="$cache/.qvt-complete"

if [ "${1:-}" = "--path" ]; then
  echo "$cache"
  exit 0
fi
if [ -f "$stamp" ]; then
  echo "Qt $qt_version for Windows is ready in $cache"
  exit 0
fi

# One build of a cache at a time: a second run (another work tree's tests) waits for the first
# and then finds the cache complete.
mkdir -p "$(dirname "$cache")"
exec 8>"$cache.lock"
if ! flock -n 8; then
  echo "Another build of $cache is running: waiting for it"
  flock 8
fi
if [ -f "$stamp" ]; then
  echo "Qt $qt_version for Windows is ready in $cache"
  exit 0
fi

command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
  fail "the mingw-w64 cross compiler is missing: run scripts/deps.sh first"
command -v dpkg-source >/dev/null || fail "dpkg-source is missing (package dpkg-dev): run scripts/deps.sh"
# Looked up on its own: a failed look-up inside the dirname calls would give ".", a folder.
qt_config="$(dpkg -L qt6-base-dev 2>/dev/null | grep -m1 '/cmake/Qt6/Qt6Config.cmake$' || true)"
if [ -z "$qt_config" ] || [ ! -f "$qt_config" ]; then
  fail "the system Qt's CMake directory was not found (no cmake/Qt6/Qt6Config.cmake in qt6-base-dev)"
fi
host_cmake_dir="$(dirname "$(dirname "$qt_config")")"

# Kept until the install succeeds, so that a build cut short goes on from where it was.
# Marked as this script's, so that a folder of the same name that is not is never removed
# (src/.qvt-unpacked and the Qt build tree also tell a folder of an earlier run of it).
work="$cache.work"
work_marker=.qvt-qt-work
work_markers=("$work_marker" src/.qvt-unpacked build/CMakeCache.txt)
if [ -d "$work" ] && [ -n "$(ls -A "$work")" ]; then
  ours=""
  for marker in "${work_markers[@]}"; do [ -e "$work/$marker" ] && ours=yes; done
  [ -n "$ours" ] ||
    fail "$work exists and is not this script's build folder: move it away or name another cache (QVT_QT_WIN_CACHE)"
fi
mkdir -p "$work"
touch "$work/$work_marker"
started=$(date +%s)

# The source of exactly the installed version, from the archive that serves the binary.
src="$work/src"
if [ ! -f "$src/.qvt-unpacked" ]; then
  origin="$(apt-cache policy qt6-base-dev |
    awk -v v="$qt_version" '($1 == v || ($1 == "***" && $2 == v)) {found=1; next}
      found && $1 ~ /^[0-9]+$/ && $2 ~ /^(https?|file):/ {print $2, $3; exit}')"
  [ -n "$origin" ] || fail "no archive serves qt6-base-dev $qt_version (apt-cache policy)"
  uri="${origin%% *}"
  suite="$(cut -d/ -f1 <<<"${origin#* }")"
  echo "Fetching the source of qt6-base $qt_version from $uri $suite"
  apt_dir="$work/apt"
  rm -rf "$apt_dir" "$work/fetch"
  mkdir -p "$apt_dir/lists/partial" "$work/fetch"
  echo "deb-src $uri $suite main" >"$apt_dir/sources.list"
  apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/none"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache::pkgcache="
    -o "Dir::Cache::srcpkgcache="
    -o "APT::Sandbox::User=root"
  )
  apt-get "${apt_opts[@]}" -q update >/dev/null || fail "apt-get update of the private source list failed"
  (cd "$work/fetch" && apt-get "${apt_opts[@]}" -q source --download-only "qt6-base=$qt_version") ||
    fail "fetching the source package failed"
  rm -rf "$src"
  dsc="$(ls "$work/fetch"/qt6-base_*.dsc)"
  dpkg-source --no-check -x "$dsc" "$src" >/dev/null || fail "unpacking the source package failed"
  rm -rf "$work/fetch" "$apt_dir"
  touch "$src/.qvt-unpacked"
fi

build="$work/build"
# Configured every time (quick when nothing changed), so that a build taken up again gets
# the switches of this script as they are now.
echo "Configuring Qt for x86_64-w64-mingw32 in $build (log: $work/configure.log)"
cmake -S "$src" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_INSTALL_PREFIX="$cache" \
  -DQT_HOST_PATH=/usr \
  -DQT_HOST_PATH_CMAKE_DIR="$host_cmake_dir" \
  "${switches[@]}" \
  >"$work/configure.log" 2>&1 || fail "configuring Qt failed (see $work/configure.log)"

echo "Building Qt (about half an hour on 2 cores when cold; log: $work/build.log)"
# In a process group of its own (setsid: the background job is no group leader, so setsid
# starts no process of its own and $! is cmake's, the group's id), so that stopping it stops
# the compilers under it too. A background job ignores the terminal's Ctrl+C: the whole
# group is stopped with this script.
# A session of its own is also a scheduling group of its own where the kernel groups tasks by
# session (autogroup): such a group shares the cores equally with the caller's whatever the
# tasks' nice, so a build started with nice 19 behind the tests took half of both cores from
# them. The new group is given this script's nice (a lower priority needs no right).
setsid sh -c 'n=$1; shift; printf "%s\n" "$n" >/proc/self/autogroup 2>/dev/null || true; exec "$@"' \
  sh "$(nice)" cmake --build "$build" --parallel "$(nproc)" >"$work/build.log" 2>&1 8>&- &
build_pid=$!
trap 'kill -TERM -- "-$build_pid" 2>/dev/null || true' EXIT
report_progress "$build_pid" "$work/build.log" "Building Qt"
build_status=0
wait "$build_pid" || build_status=$?
trap - EXIT
[ "$build_status" -eq 0 ] || fail "building Qt failed (see $work/build.log)"
# What a failed install left; a folder that holds none of a Qt install's parts is not ours.
remove_tree "$cache" .qvt-complete bin/qt-cmake lib/cmake/Qt6 include/QtCore mkspecs plugins ||
  fail "the cache $cache is in the way of the install: move it away or name another (QVT_QT_WIN_CACHE)"
echo "Installing Qt into $cache (log: $work/install.log)"
cmake --install "$build" >"$work/install.log" 2>&1 || fail "installing Qt failed (see $work/install.log)"
[ -x "$cache/bin/qt-cmake" ] || fail "the installed Qt has no bin/qt-cmake"
ls "$cache"/plugins/platforms/qwindows.dll >/dev/null 2>&1 || fail "the Windows platform plugin was not built"
ls "$cache"/bin/Qt6PrintSupport.dll >/dev/null 2>&1 || fail "Qt's print support was not built"
echo "$qt_version" >"$stamp"
remove_tree "$work" "$work_marker" || fail "could not remove $work"
echo "Qt $qt_version for Windows built in $(( ($(date +%s) - started) / 60 )) min, in $cache"
