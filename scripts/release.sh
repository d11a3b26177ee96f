#!/usr/bin/env bash
# Makes a release from a clean checkout: everything a user downloads, in dist/, checked.
#   tarvemo-qvt-stream_VERSION_ARCH.deb         the window (Debian 12)
#   tarvemo-qvt-stream-tools_VERSION_ARCH.deb   qvt-poll, qvt-verify and meter-sim, without Qt
#   tarvemo-qvt-stream-VERSION-win64.zip        Windows, portable folder
#   tarvemo-qvt-stream-VERSION-win64-setup.exe  Windows, installer
#   tarvemo-qvt-stream-VERSION.tar.gz           the source (git archive of the commit)
#   SHA256SUMS                                  the checksums of the five
# and nothing else.
# The .debs come from scripts/package-test.sh (lintian and the package checks must pass),
# the Windows files from scripts/windows-build.sh and the install-run-uninstall test under
# wine. Every file carries the commit's time (SOURCE_DATE_EPOCH), so the same commit built
# again gives byte-identical .debs, zip and source archive.
#   scripts/release.sh                 everything (builds Qt for Windows first when its cache
#                                      is missing: about 35 minutes, once)
#   scripts/release.sh --debian-only   the .debs and the source archive only (no SHA256SUMS
#                                      of a full release: the output says it is partial)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/lib/generator.sh"
dist="$root/dist"

fail() {
  echo "release: FAILED: $*" >&2
  exit 1
}

windows=yes
case "${1:-}" in
  "") ;;
  --debian-only) windows=no ;;
  *) fail "unknown option '$1' (usage: scripts/release.sh [--debian-only])" ;;
esac

command -v git >/dev/null || fail "git is missing"
git -C "$root" rev-parse --verify -q HEAD >/dev/null || fail "$root is not a git checkout"
dirty="$(git -C "$root" status --porcelain --untracked-files=normal)"
[ -z "$dirty" ] || fail "the checkout has changes that are not committed:
$dirty"
commit="$(git -C "$root" rev-parse HEAD)"
SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct)"
export SOURCE_DATE_EPOCH

"$root/scripts/deps.sh"

version="$(sed -nE 's/^project\(tarvemo_qvt_stream VERSION ([0-9.]+) .*/\1/p' "$root/CMakeLists.txt")"
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
arch="$(dpkg --print-architecture)"
debs=("tarvemo-qvt-stream_${version}_${arch}.deb" "tarvemo-qvt-stream-tools_${version}_${arch}.deb")
zip="tarvemo-qvt-stream-$version-win64.zip"
setup="tarvemo-qvt-stream-$version-win64-setup.exe"
source="tarvemo-qvt-stream-$version.tar.gz"

# dist/ holds the release and nothing else: what an earlier release or scripts/windows-build.sh
# (dist/windows/) left goes; anything else there stops the release before it starts.
mkdir -p "$dist"
rm -f "$dist"/tarvemo-qvt-stream*.deb "$dist"/tarvemo-qvt-stream-*-win64.zip \
  "$dist"/tarvemo-qvt-stream-*-win64-setup.exe "$dist"/tarvemo-qvt-stream-*.tar.gz \
  "$dist/SHA256SUMS" \
  "$dist"/windows/tarvemo-qvt-stream-*-win64.zip "$dist"/windows/tarvemo-qvt-stream-*-win64-setup.exe
if [ -d "$dist/windows" ]; then rmdir "$dist/windows" 2>/dev/null || true; fi
stray="$(ls -A "$dist")"
[ -z "$stray" ] || fail "dist/ holds files that are no part of a release: move them away:
$stray"

echo "=== Debian packages ==="
build_deb="$root/build-deb"
QVT_DEB_BUILD_DIR="$build_deb" "$root/scripts/package-test.sh" ||
  fail "the Debian packages did not pass scripts/package-test.sh"
for deb in "${debs[@]}"; do
  cp "$build_deb/$deb" "$dist/"
done

if [ "$windows" = yes ]; then
  echo "=== Windows ==="
  "$root/scripts/build-qt-windows.sh"
  QVT_WIN_DIST_DIR="$dist" "$root/scripts/windows-build.sh"
  # The test's helpers: the virtual meter and the window closer, from the developer tree.
  cmake -S "$root" -B "$root/build" -G "$(cmake_generator "$root/build")" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null ||
    fail "configuring build/ failed"
  cmake --build "$root/build" --parallel 2 --target meter-sim close-window ||
    fail "building the Windows test's helpers failed"
  bash "$root/tests/windows/window_test.sh" "$dist/$setup" "$dist/$zip" \
    "$root/build/bin/meter-sim" "$root/build/bin/close-window" ||
    fail "the Windows downloads did not pass tests/windows/window_test.sh"
fi

echo "=== Source archive ==="
# gzip -n: no name or time in the gzip header; git archive stamps the commit's time.
git -C "$root" archive --format=tar --prefix="tarvemo-qvt-stream-$version/" "$commit" |
  gzip -9 -n >"$dist/$source"

files=("${debs[@]}" "$source")
if [ "$windows" = yes ]; then files+=("$zip" "$setup"); fi
(cd "$dist" && sha256sum "${files[@]}" >SHA256SUMS)
made="$(ls -A "$dist" | LC_ALL=C sort)"
expected="$(printf '%s\n' "${files[@]}" SHA256SUMS | LC_ALL=C sort)"
[ "$made" = "$expected" ] || fail "dist/ does not hold exactly the release's files:
$(diff <(echo "$expected") <(echo "$made") | grep '^[<>]')"

echo
echo "Release $version of commit $commit in $dist:"
(cd "$dist" && for f in "${files[@]}" SHA256SUMS; do
  printf '  %-52s %10s bytes\n' "$f" "$(stat -c %s "$f")"
done)
echo "Checksums (SHA256SUMS; check with: cd dist && sha256sum -c SHA256SUMS):"
sed 's/^/  /' "$dist/SHA256SUMS"
if [ "$windows" = no ]; then
  echo "PARTIAL release: no Windows zip or installer (--debian-only)."
fi
