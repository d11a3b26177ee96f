#!/usr/bin/env bash
# Idle: the real program under Xvfb, its window open and connected to meter-sim, left alone
# for 10 s. Counts every wake-up of each of its threads (voluntary + involuntary context
# switches from /proc/PID/task/*/status), then, in a second 10 s, which system calls each
# thread returned from (strace). Passes when the GUI thread (ours) had no wake-up.
#   bench/scripts/idle.sh [release|asan|tsan] [SECONDS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="$(build_dir_of "${1:-release}")"
need xvfb-run xdotool strace
export QVT_EXE="$build/bin/tarvemo-qvt-stream" QVT_SIM="$build/bin/meter-sim" \
  QVT_IDLE_SECONDS="${2:-10}"
machine_line
on_xvfb bash "$bench_dir/scripts/idle_inner.sh"
