#!/usr/bin/env bash
# Builds SQLite for 64-bit Windows (mingw-w64) from Debian's own source of the SQLite the
# system has (libsqlite3-dev), as a static library with its headers, into a cache outside
# the work tree:
#   ${XDG_CACHE_HOME:-~/.cache}/tarvemo-qvt-stream/sqlite-VERSION-mingw64
# (QVT_SQLITE_WIN_CACHE names another place), holding include/sqlite3.h and lib/libsqlite3.a.
# The source package's amalgamation (one C file) is made on this machine with its own tools
# (a host C compiler and tclsh), then compiled once with the cross compiler: about a minute
# on 2 cores when cold. Does nothing when the cache is complete.
# The source package is fetched with a private apt source list given by options: the
# machine's apt configuration is not changed.
#   scripts/build-sqlite-windows.sh            build when missing, then print the cache's path
#   scripts/build-sqlite-windows.sh --path     only print where the cache is (built or not)
# Messages go to the error output, so that the last line of the standard output is the path.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/lib/remove-tree.sh"

fail() {
  echo "build-sqlite-windows: $*" >&2
  exit 1
}

version="$(dpkg-query -W -f='${Version}' libsqlite3-dev 2>/dev/null || true)"
[ -n "$version" ] || fail "libsqlite3-dev is not installed: run scripts/deps.sh first"
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/tarvemo-qvt-stream"
cache="${QVT_SQLITE_WIN_CACHE:-$cache_root/sqlite-${version//[:+~]/_}-mingw64}"
# The cache is removed before an install: it must be a path of its own (see remove_tree).
case "$cache" in /*) ;; *) cache="$PWD/$cache" ;; esac
cache="$(realpath -m -s -- "$cache")"
stamp="$cache/.qvt-complete"

if [ "${1:-}" = "--path" ]; then
  echo "$cache"
  exit 0
fi
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ]; then
  echo "$cache"
  exit 0
fi

for tool in x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-ar; do
  command -v "$tool" >/dev/null || fail "$tool is missing (the mingw-w64 cross compiler): run scripts/deps.sh first"
done
command -v dpkg-source >/dev/null || fail "dpkg-source is missing (package dpkg-dev): run scripts/deps.sh"
command -v tclsh >/dev/null || fail "tclsh is missing (package tcl): run scripts/deps.sh"
command -v cc >/dev/null || fail "cc is missing (package build-essential): run scripts/deps.sh"
command -v make >/dev/null || fail "make is missing (package build-essential): run scripts/deps.sh"

# Kept until the install succeeds, so that a build cut short goes on from where it was.
# Marked as this script's, so that a folder of the same name that is not is never removed.
work="$cache.work"
work_marker=.qvt-sqlite-work
if [ -d "$work" ] && [ -n "$(ls -A "$work")" ] && [ ! -e "$work/$work_marker" ]; then
  fail "$work exists and is not this script's build folder: move it away or name another cache (QVT_SQLITE_WIN_CACHE)"
fi
mkdir -p "$work"
touch "$work/$work_marker"
started=$(date +%s)

# The source of exactly the installed version, from the archive that serves the binary.
src="$work/src"
if [ ! -f "$src/.qvt-unpacked" ]; then
  origin="$(apt-cache policy libsqlite3-dev |
    awk -v v="$version" '($1 == v || ($1 == "***" && $2 == v)) {found=1; next}
      found && $1 ~ /^[0-9]+$/ && $2 ~ /^(https?|file):/ {print $2, $3; exit}')"
  [ -n "$origin" ] || fail "no archive serves libsqlite3-dev $version (apt-cache policy)"
  uri="${origin%% *}"
  suite="$(cut -d/ -f1 <<<"${origin#* }")"
  echo "Fetching the source of sqlite3 $version from $uri $suite" >&2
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
  (cd "$work/fetch" && apt-get "${apt_opts[@]}" -q source --download-only "sqlite3=$version" >/dev/null) ||
    fail "fetching the source package failed"
  rm -rf "$src"
  dsc="$(ls "$work/fetch"/sqlite3_*.dsc)"
  # Debian's patches are applied as the package applies them.
  dpkg-source --no-check -x "$dsc" "$src" >/dev/null || fail "unpacking the source package failed"
  rm -rf "$work/fetch" "$apt_dir"
  touch "$src/.qvt-unpacked"
fi

# The amalgamation: the source package's own generators (lemon, mkkeywordhash, the Tcl
# scripts), built and run on this machine; no Tcl library is linked.
amalgamation="$work/amalgamation"
if [ ! -f "$amalgamation/.qvt-made" ]; then
  echo "Making the amalgamation (log: $work/amalgamation.log)" >&2
  rm -rf "$amalgamation"
  mkdir -p "$amalgamation"
  (cd "$amalgamation" && "$src/configure" --disable-tcl --disable-readline &&
    make sqlite3.c) >"$work/amalgamation.log" 2>&1 ||
    fail "making the amalgamation failed (see $work/amalgamation.log)"
  touch "$amalgamation/.qvt-made"
fi

# Debian's own compile-time switches where they matter to a program that embeds the library
# (thread safety, secure delete, URI file names); no loadable extensions.
echo "Compiling SQLite for x86_64-w64-mingw32 (log: $work/compile.log)" >&2
x86_64-w64-mingw32-gcc-posix -O2 -fno-strict-aliasing \
  -DSQLITE_THREADSAFE=1 -DSQLITE_SECURE_DELETE -DSQLITE_USE_URI=1 \
  -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_OMIT_LOAD_EXTENSION \
  -c "$amalgamation/sqlite3.c" -o "$work/sqlite3.o" >"$work/compile.log" 2>&1 ||
  fail "compiling SQLite failed (see $work/compile.log)"
rm -f "$work/libsqlite3.a"
x86_64-w64-mingw32-ar rcs "$work/libsqlite3.a" "$work/sqlite3.o" || fail "archiving SQLite failed"

# What a failed install left; a folder that holds none of the install's parts is not ours.
remove_tree "$cache" .qvt-complete include/sqlite3.h lib/libsqlite3.a ||
  fail "the cache $cache is in the way of the install: move it away or name another (QVT_SQLITE_WIN_CACHE)"
mkdir -p "$cache/include" "$cache/lib" "$cache/share/doc/sqlite3"
cp "$amalgamation/sqlite3.h" "$amalgamation/sqlite3ext.h" "$cache/include/"
cp "$work/libsqlite3.a" "$cache/lib/"
cp "$src/debian/copyright" "$cache/share/doc/sqlite3/"
echo "$version" >"$stamp"
remove_tree "$work" "$work_marker" || fail "could not remove $work"
echo "SQLite $version for Windows built in $(($(date +%s) - started)) s, in $cache" >&2
echo "$cache"
