#!/usr/bin/env bash
# The real program under Xvfb: connect to meter-sim, press "100 - Мгновенный расход" 20 times
# in quick succession with xdotool, and close the window (WM_DELETE_WINDOW, as a window
# manager sends it) while the reader tasks still sleep. Passes when the program exits with
# status 0, at once, with no sanitizer report.
#   bench/scripts/close_window.sh [release|asan|tsan] [RUNS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
kind="${1:-release}"
runs="${2:-5}"
build="$(build_dir_of "$kind")"
need xvfb-run xdotool
export QVT_EXE="$build/bin/tarvemo-qvt-stream" QVT_SIM="$build/bin/meter-sim" \
  QVT_WATCH="$(build_dir_of release)/bin/x_watch" QVT_RUNS="$runs"
machine_line
echo "build: $build"
on_xvfb bash "$bench_dir/scripts/close_window_inner.sh"
