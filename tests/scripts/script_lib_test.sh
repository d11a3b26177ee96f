#!/usr/bin/env bash
# The helpers the scripts share (scripts/lib): remove_tree removes only what is plainly
# ours, report_progress reports a build's steps at most once an interval, cmake_generator
# keeps a build tree's own generator, demo_meter_start gives the demo a live link of its own.
# Ends with "script-lib: N passed, N failed"; exits non-zero on any failure.
set -uo pipefail
lib="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib" && pwd)"
. "$lib/remove-tree.sh"
. "$lib/progress.sh"
. "$lib/generator.sh"
. "$lib/demo-meter.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/qvt-script-lib.XXXXXX")"
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok    $*"; }
bad() { failed=$((failed + 1)); echo "FAIL  $*" >&2; }

# remove_tree refuses, and leaves in place, whatever is not plainly a folder of ours.
export HOME="$work/users/me"
mkdir -p "$HOME/keep" "$work/users/other" "$work/plain/data" "$work/real"
touch "$work/plain/data/file" "$work/afile"
ln -s "$work/real" "$work/link"
refused() {  # refused DESCRIPTION PATH [MARKER...]: status 1, a reason, nothing removed
  local what="$1" path="$2"
  shift 2
  local err
  if err="$(remove_tree "$path" "$@" 2>&1)"; then
    bad "$what: removed"
  elif [ -z "$err" ]; then
    bad "$what: refused without a reason"
  else
    ok "$what: refused ($err)"
  fi
}
refused "empty path" ""
refused "relative path" "plain"
refused "the root" "/"
refused "a top-level folder" "/tmp"
refused "the root spelt with dots" "$work/../../../../../../../../.."
refused "the home folder" "$HOME" keep
refused "the home folder with a trailing slash" "$HOME/" keep
refused "a folder above the home folder" "$work/users" users
refused "a symbolic link to a folder" "$work/link"
refused "a file" "$work/afile"
refused "a folder without a marker" "$work/plain" .qvt-marker
[ -f "$work/plain/data/file" ] && [ -d "$HOME/keep" ] && [ -d "$work/real" ] &&
  [ -f "$work/afile" ] && ok "everything refused is still there" ||
  bad "something refused was removed"

removed() {  # removed DESCRIPTION PATH [MARKER...]: status 0 and the folder gone
  local what="$1" path="$2"
  shift 2
  if remove_tree "$path" "$@" && [ ! -e "$path" ]; then ok "$what: removed"; else bad "$what: not removed"; fi
}
mkdir -p "$work/empty" "$work/ours/sub" "$work/ours2/bin"
touch "$work/ours/.qvt-marker" "$work/ours/sub/f" "$work/ours2/bin/qt-cmake"
removed "an empty folder" "$work/empty"
removed "a folder with the marker" "$work/ours" .qvt-marker
removed "a folder with the second marker, a path" "$work/ours2" .qvt-marker bin/qt-cmake
if remove_tree "$work/missing"; then ok "a missing folder: nothing to do"; else bad "a missing folder: refused"; fi
[ -d "$work/users/other" ] && ok "its neighbours are untouched" || bad "a neighbour went"

# report_progress: ninja's status lines, one every 0.1 s for about 3.5 s, reported at most
# once a second, each line with its step and the log's path, and over when the build is
# (a report_progress that never returned would run into the test's time-out).
log="$work/build.log"
: >"$log"
(
  for i in $(seq 1 35); do
    echo "[$i/50] Building CXX object step$i.o" >>"$log"
    sleep 0.1
  done
) &
builder=$!
start=$SECONDS
report_progress "$builder" "$log" "Building Qt" 1 >"$work/progress.out"
took=$((SECONDS - start))
if kill -0 "$builder" 2>/dev/null; then
  bad "progress: returned while the build still ran"
else
  ok "progress: returned once the build had ended"
fi
wait "$builder"
lines="$(wc -l <"$work/progress.out")"
if [ "$lines" -ge 2 ] && [ "$lines" -le $((took + 1)) ]; then
  ok "progress: $lines lines in $took s, at most one a second"
else
  bad "progress: $lines lines in $took s: $(cat "$work/progress.out")"
fi
if grep -qvxE "Building Qt: step [0-9]+ of 50 \(log: $log\)" "$work/progress.out"; then
  bad "progress: a line of another form: $(cat "$work/progress.out")"
else
  ok "progress: every line says step N of 50 and the log's path"
fi
steps="$(sed -E 's/.*step ([0-9]+) of.*/\1/' "$work/progress.out" | tr '\n' ' ')"
if [ "$(tr ' ' '\n' <<<"$steps" | sed '/^$/d' | sort -n -u | tr '\n' ' ')" = "$steps" ]; then
  ok "progress: the steps only go up ($steps)"
else
  bad "progress: steps out of order or repeated ($steps)"
fi

# A build whose log does not move is not reported again and again.
echo "[7/9] one step" >"$log"
(sleep 3.5) &
quiet=$!
report_progress "$quiet" "$log" "Building Qt" 1 >"$work/quiet.out"
wait "$quiet"
[ "$(wc -l <"$work/quiet.out")" -eq 1 ] && ok "progress: a step is reported once" ||
  bad "progress: a standing step reported $(wc -l <"$work/quiet.out") times"

# cmake_generator: a new tree gets Ninja; a tree made with another generator keeps it, so
# that configuring it again works (CMake refuses a generator other than the tree's own).
[ "$(cmake_generator "$work/no-tree")" = Ninja ] && ok "generator: a new tree gets Ninja" ||
  bad "generator: a new tree gets $(cmake_generator "$work/no-tree")"
mkdir -p "$work/extra"
printf 'CMAKE_EXTRA_GENERATOR:INTERNAL=CodeBlocks\nCMAKE_GENERATOR:INTERNAL=Ninja\n' \
  >"$work/extra/CMakeCache.txt"
[ "$(cmake_generator "$work/extra")" = "CodeBlocks - Ninja" ] &&
  ok "generator: an extra generator is kept with it" ||
  bad "generator: an extra generator gives '$(cmake_generator "$work/extra")'"
if command -v cmake >/dev/null; then
  mkdir -p "$work/project"
  echo 'cmake_minimum_required(VERSION 3.16)
project(p NONE)' >"$work/project/CMakeLists.txt"
  if cmake -S "$work/project" -B "$work/by-hand" -G "Unix Makefiles" >"$work/cmake.out" 2>&1 &&
    [ "$(cmake_generator "$work/by-hand")" = "Unix Makefiles" ] &&
    cmake -S "$work/project" -B "$work/by-hand" -G "$(cmake_generator "$work/by-hand")" \
      >>"$work/cmake.out" 2>&1; then
    ok "generator: a tree made by hand with Unix Makefiles is configured again"
  else
    bad "generator: a tree made with Unix Makefiles: $(cat "$work/cmake.out")"
  fi
fi

# demo_meter_start, with stand-ins for meter-sim: one whose link leads to a character
# device (/dev/null) and runs on, one that ends at once, one whose link leads nowhere.
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_RUNTIME_DIR"
fake() {  # fake NAME BODY: a stand-in for meter-sim, given --link PATH as $2
  printf '#!/usr/bin/env bash\n%s\n' "$2" >"$work/$1"
  chmod +x "$work/$1"
}
fake live-sim 'ln -s /dev/null "$2"; trap "rm -f \"$2\"; exit 0" TERM; while :; do sleep 0.1; done'
fake dead-sim 'echo "meter-sim: cannot open a pseudo-terminal" >&2; exit 1'
fake stale-sim 'ln -s "$2.gone" "$2"; trap "exit 0" TERM; while :; do sleep 0.1; done'

# shellcheck disable=SC2154  # demo_link, demo_dir and demo_pid: set by demo_meter_start
if demo_meter_start "$work/live-sim" 5 2>"$work/demo.err"; then
  first_dir="$demo_dir" first_pid="$demo_pid"
  case "$demo_link" in
    "$XDG_RUNTIME_DIR"/qvt-demo.*/ttyMETER) ok "demo: the link is the run's own ($demo_link)" ;;
    *) bad "demo: the link $demo_link is not under XDG_RUNTIME_DIR" ;;
  esac
  [ "$(stat -c %a "$demo_dir")" = 700 ] && ok "demo: its folder is the user's alone" ||
    bad "demo: its folder has mode $(stat -c %a "$demo_dir")"
  demo_meter_start "$work/live-sim" 5 2>>"$work/demo.err" && second_dir="$demo_dir" &&
    [ "$second_dir" != "$first_dir" ] && ok "demo: a second run gets another link" ||
    bad "demo: a second run shares $first_dir"
  demo_meter_stop
  demo_dir="$first_dir" demo_pid="$first_pid"
  demo_meter_stop
  demo_meter_stop
  if [ ! -e "$first_dir" ] && [ ! -e "$second_dir" ] && ! kill -0 "$first_pid" 2>/dev/null; then
    ok "demo: stopped, the meter is gone with its folder"
  else
    bad "demo: after the stop the meter or its folder is still there"
  fi
else
  bad "demo: a meter with a live link was refused: $(cat "$work/demo.err")"
fi
if demo_meter_start "$work/dead-sim" 5 2>"$work/demo.err"; then
  bad "demo: a meter that ended was taken"
  demo_meter_stop
elif grep -q "ended (status 1)" "$work/demo.err" && grep -q "cannot open a pseudo" "$work/demo.err"; then
  ok "demo: a meter that ended is refused with its status and its words"
  demo_meter_stop
else
  bad "demo: a meter that ended: $(cat "$work/demo.err")"
fi
if demo_meter_start "$work/stale-sim" 1 2>"$work/demo.err"; then
  bad "demo: a link that leads nowhere was taken"
elif grep -q "does not lead to a terminal" "$work/demo.err"; then
  ok "demo: a link that leads nowhere is refused"
else
  bad "demo: a link that leads nowhere: $(cat "$work/demo.err")"
fi
demo_meter_stop
[ -z "$(ls -A "$XDG_RUNTIME_DIR")" ] && ok "demo: nothing left in XDG_RUNTIME_DIR" ||
  bad "demo: left in XDG_RUNTIME_DIR: $(ls -A "$XDG_RUNTIME_DIR")"

echo "script-lib: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
