#!/usr/bin/env bash
# The performance figures taken in process with the real application object against
# meter-sim, on Xvfb (the xcb platform, as on a desktop) and offscreen:
#   reply-window (500 requests), responsiveness (REPEAT bursts of 100 presses, 20 ms apart),
#   long-session (log_message with 100,000 lines vs. empty), and the protocol benchmarks.
#   bench/scripts/figures.sh [release|asan|tsan] [REPEAT]
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="$(build_dir_of "${1:-release}")"
repeat="${2:-5}"
bench="$build/bin/qvt_bench"
need xvfb-run
machine_line
xcb() { QT_QPA_PLATFORM=xcb on_xvfb "$@"; }
quiet() { grep -v XDG_RUNTIME_DIR; }

echo "=== reply window, xcb on Xvfb"
xcb "$bench" reply-window --count 500 2>&1 | quiet
echo "=== reply window, offscreen"
"$bench" reply-window --count 500 2>&1 | quiet

for platform in xcb offscreen; do
  echo "=== responsiveness, $platform, $repeat bursts"
  maxes=()
  for i in $(seq "$repeat"); do
    if [ "$platform" = xcb ]; then out="$(xcb "$bench" responsiveness 2>&1)"; else out="$("$bench" responsiveness 2>&1)"; fi
    echo "$out" | grep -E '^(idle|burst|one press|outcomes)'
    maxes+=("$(echo "$out" | awk '$2=="responsiveness.stall_max" {print $3}')")
  done
  echo "longest stall per burst: ${maxes[*]}"
  echo "FIGURE responsiveness.$platform.stall_max_median $(printf '%s\n' "${maxes[@]}" | median) ms"
done

echo "=== long session, xcb on Xvfb"
xcb "$bench" long-session --fill "${QVT_FILL:-direct}" 2>&1 | quiet
echo "=== long session, offscreen"
"$bench" long-session --fill "${QVT_FILL:-direct}" 2>&1 | quiet

echo "=== paint census (what one message draws), xcb on Xvfb"
xcb "$bench" paint-census 2>&1 | quiet

echo "=== protocol"
"$build/bin/bench_protocol" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.2 2>&1 | grep -E 'median|Benchmark|---'
