#!/usr/bin/env bash
# Start-up: exec to a visible, complete window, and resident memory one second later, for
# the program and for a bare 900x750 Qt window (the floor of the stack), in alternation on
# one Xvfb display. x_watch spawns each program and takes the times from the X server's own
# reports: the window mapped, and the last drawing of the first burst of DAMAGE (the
# complete window on screen). For the program it also gives the log file's last change,
# i.e. when "Лог-файл создан" was written, right before the first drawing.
#   bench/scripts/startup.sh [release|asan|tsan] [RUNS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="$(build_dir_of "${1:-release}")"
runs="${2:-15}"
need xvfb-run
watch="$(build_dir_of release)/bin/x_watch"
[ -x "$watch" ] || { echo "no $watch: build bench with libxcb-damage0-dev installed" >&2; exit 2; }
machine_line
out="$(mktemp /tmp/qvt-startup-XXXXXX)"
export QVT_EXE="$build/bin/tarvemo-qvt-stream" QVT_BARE="$build/bin/bare_window" \
  QVT_WATCH="$watch" QVT_RUNS="$runs" QVT_OUT="$out"
on_xvfb bash -c '
  set -u
  work="$(mktemp -d /tmp/qvt-startup-run-XXXXXX)"; cd "$work"
  # One run of each first, not counted: the page cache and the font cache are warm after it.
  "$QVT_WATCH" launch -- "$QVT_BARE" >/dev/null 2>&1
  "$QVT_WATCH" launch -- "$QVT_EXE" >/dev/null 2>&1
  for i in $(seq "$QVT_RUNS"); do
    echo "bare $("$QVT_WATCH" launch -- "$QVT_BARE" 2>/dev/null)" >>"$QVT_OUT"
    rm -rf logs
    line="$("$QVT_WATCH" launch -- "$QVT_EXE" 2>/dev/null)"
    spawned="${line##*spawned=}"
    logged="$(stat -c %.9Y logs/*.log)"
    echo "app $line logged=$(awk -v a="$logged" -v b="$spawned" "BEGIN {printf \"%.1f\", (a-b)*1000}")" >>"$QVT_OUT"
  done
  cd /; rm -rf "$work"'
field() { grep "^$1 " "$out" | sed -n "s/.* $2=\([0-9.]*\).*/\1/p"; }
printf '%-5s %8s %8s %8s %8s %8s   (medians of %d runs, ms from exec; RSS in MB)\n' \
  who map drawn complete logged rss "$runs"
for who in bare app; do
  printf '%-5s %8s %8s %8s %8s %8s\n' "$who" "$(field $who map | median)" \
    "$(field $who first_draw | median)" "$(field $who complete | median)" \
    "$( [ $who = app ] && field app logged | median || echo -)" \
    "$(field $who rss_kb | median | awk '{printf "%.1f", $1/1024}')"
done
bare_c="$(field bare complete | median)"; app_c="$(field app complete | median)"
app_rss="$(field app rss_kb | median)"
ratio="$(awk -v a="$app_c" -v b="$bare_c" 'BEGIN {printf "%.2f", a/b}')"
# The ratio run by run (each app run against the bare run just before it).
paste <(field bare complete) <(field app complete) | awk '{print $2/$1}' | median |
  awk '{printf "FIGURE startup.ratio_of_pairs_median %.2f\n", $1}'
echo "FIGURE startup.app_complete_median $app_c ms"
echo "FIGURE startup.bare_complete_median $bare_c ms"
echo "FIGURE startup.ratio $ratio"
echo "FIGURE startup.app_rss_median $(awk -v r="$app_rss" 'BEGIN {printf "%.1f", r/1024}') MB"
awk -v r="$ratio" -v m="$app_rss" 'BEGIN {
  printf "target: time <= 1.3x the floor %s; RSS <= 40 MB %s\n", (r <= 1.3 ? "met" : "NOT met"), (m <= 40*1024 ? "met" : "NOT met") }'
echo "raw runs: $out"
