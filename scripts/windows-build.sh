#!/usr/bin/env bash
# Builds the whole program for Windows (mingw-w64) against the Qt for Windows that
# scripts/build-qt-windows.sh keeps in its cache, and leaves what a Windows user downloads:
#   dist/windows/tarvemo-qvt-stream-VERSION-win64.zip        portable folder
#   dist/windows/tarvemo-qvt-stream-VERSION-win64-setup.exe  installer (NSIS)
# (QVT_WIN_DIST_DIR names another folder for the two: scripts/release.sh puts them in dist/).
# Installs nothing and builds no Qt: run scripts/deps.sh and scripts/build-qt-windows.sh first
# (the SQLite it links is built into its cache when missing: scripts/build-sqlite-windows.sh).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/lib/generator.sh"
build="${QVT_WIN_GUI_BUILD_DIR:-$root/build-win-gui}"
dist="${QVT_WIN_DIST_DIR:-$root/dist/windows}"

fail() {
  echo "windows-build: $*" >&2
  exit 1
}

qt="$("$root/scripts/build-qt-windows.sh" --path)"
[ -f "$qt/.qvt-complete" ] ||
  fail "Qt for Windows is not in $qt: run scripts/build-qt-windows.sh first (about half an hour)"
for tool in makensis zip rsvg-convert icotool x86_64-w64-mingw32-g++-posix; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/deps.sh first"
done

# The notices that ship with the folder name the exact versions of what it carries from
# others; they must be the versions this build takes.
notices="$root/THIRD-PARTY-NOTICES.txt"
for package in qt6-base-dev gcc-mingw-w64-x86-64-posix-runtime mingw-w64-common nlohmann-json3-dev \
  libcli11-dev; do
  shipped="$(dpkg-query -W -f='${Version}' "$package" 2>/dev/null || true)"
  [ -n "$shipped" ] || fail "$package is not installed: run scripts/deps.sh first"
  grep -qF -- "$shipped" "$notices" ||
    fail "THIRD-PARTY-NOTICES.txt does not name $package $shipped, which this build ships: update it"
done

werror=OFF
if [ -n "${CI:-}" ]; then werror=ON; fi

# SQLite for Windows (the results store), from its cache; built there when missing (about a
# minute or two).
sqlite="$("$root/scripts/build-sqlite-windows.sh" </dev/null | tail -n 1)" ||
  fail "SQLite for Windows could not be built (scripts/build-sqlite-windows.sh)"

echo "=== Windows build of the program in $build ==="
# A tree configured against another Qt for Windows (an earlier cache, before its switches
# changed) keeps that Qt's paths in its cache: it is configured afresh against this one.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qF -- "$qt/lib/cmake/Qt6" "$build/CMakeCache.txt"; then
  echo "$build was configured against another Qt for Windows: configuring it afresh"
  rm -rf -- "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
# Qt's own wrapper chains our toolchain file behind Qt's, so that the cross-built Qt is
# found despite the toolchain's find-root rules.
"$qt/bin/qt-cmake" -S "$root" -B "$build" -G "$(cmake_generator "$build")" \
  -DQT_CHAINLOAD_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DQVT_MINGW_STATIC_RUNTIME=OFF \
  -DCMAKE_BUILD_TYPE=Release \
  -DQVT_SQLITE_WIN_DIR="$sqlite" \
  -DQVT_BUILD_TESTS=OFF \
  -DQVT_WERROR="$werror" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; fail "configuring the Windows build failed"; }
cmake --build "$build" --parallel "$(nproc)" || fail "the Windows build failed"

echo "=== Packages ==="
rm -rf "$build/_CPack_Packages"
(cd "$build" && cpack -G ZIP >cpack-zip.log 2>&1) || { cat "$build/cpack-zip.log" >&2; fail "cpack ZIP failed"; }
(cd "$build" && cpack -G NSIS >cpack-nsis.log 2>&1) || { cat "$build/cpack-nsis.log" >&2; fail "cpack NSIS failed"; }
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
zip="tarvemo-qvt-stream-$version-win64.zip"
setup="tarvemo-qvt-stream-$version-win64-setup.exe"
[ -f "$build/$zip" ] || fail "cpack left no $zip"
[ -f "$build/$setup" ] || fail "cpack left no $setup"
mkdir -p "$dist"
rm -f "$dist"/tarvemo-qvt-stream-*-win64.zip "$dist"/tarvemo-qvt-stream-*-win64-setup.exe
cp "$build/$zip" "$build/$setup" "$dist/"
ls -l "$dist/$zip" "$dist/$setup" | awk '{printf "%s  %.1f MB\n", $NF, $5 / 1048576}'
