#!/usr/bin/env bash
# Ctrl+C while the valve command hangs: the time from SIGINT to qvt-verify's exit.
#   valve_stop.sh [RUNS]   RUNS runs (default 10) of each case against meter-sim's bench line
#                          (two meters and a reference on one terminal, a one-point standing
#                          plan, the default valve_timeout_s of 60 s), the signal sent 0.5 s
#                          after the valve's open began:
#                            open        the open hangs, the close after the stop works
#                            open+close  both hang: the open ended, then one close of 3 s
#                          The valve program ignores SIGTERM and starts a child of its own, so
#                          that only SIGKILL ends its group. Each run's time, the median and
#                          the max; a run that does not end with 130, or leaves a process of
#                          the valve behind, is said and fails the script.
# Build kind as QVT_BENCH_BUILD (default /work/build-bench; any tree with qvt-verify and
# meter-sim will do).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="$(build_dir_of release)"
verify="$build/bin/qvt-verify"
sim="$build/bin/meter-sim"
[ -x "$verify" ] && [ -x "$sim" ] || { echo "build qvt-verify and meter-sim in $build first" >&2; exit 2; }

runs="${1:-10}"
work="$(mktemp -d "${TMPDIR:-/tmp}/qvt-valve-stop.XXXXXX")"
sim_pid=""
cleanup() {
  [ -z "$sim_pid" ] || kill -TERM "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Hangs on the actions named in $work/hang (noting "ACTION PID CHILD"); works the flow file
# for the others.
cat >"$work/valve" <<VALVE
#!/bin/sh
if grep -qw -- "\$1" "$work/hang"; then
  trap '' TERM
  sleep 1000 &
  echo "\$1 \$\$ \$!" >>"$work/pids"
  exec sleep infinity
fi
[ "\$1" = open ] && flow=\$2 || flow=0
echo "\$flow" >"$work/flow.new" && mv "$work/flow.new" "$work/flow"
VALVE
chmod +x "$work/valve"
printf 'name = "valve stop"\nmpe_percent = 2\nreference_uncertainty_percent = 0.1\n[[point]]\nflow_l_h = 3600\nvolume_l = 2\n' \
  >"$work/plan.toml"

echo 0 >"$work/flow"
"$sim" --link "$work/tty" --meters 1:1,1:2,1:3 --series --flow-file "$work/flow" \
  >/dev/null 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do [ -e "$work/tty" ] && break; sleep 0.05; done
[ -e "$work/tty" ] || { echo "meter-sim made no terminal: $(cat "$work/sim.err")" >&2; exit 1; }

# The valve's processes that are not gone 2 s after the end (a zombie is gone); killed.
left_behind() {
  local left=""
  for _ in $(seq 40); do
    left="$(ps -e -o pid=,pgid=,stat=,args= | awk -v noted="$(awk '{ print $2, $3 }' "$work/pids")" '
      BEGIN { n = split(noted, p, " "); for (i = 1; i <= n; i++) mine[p[i]] = 1 }
      ($1 in mine || $2 in mine) && $3 !~ /^Z/')"
    [ -z "$left" ] && return 0
    sleep 0.05
  done
  kill -KILL $(awk '{ print $1 }' <<<"$left") 2>/dev/null || true
  echo "$left" | tr '\n' ';'
}

machine_line
bad=0
for hang in "open" "open close"; do
  name="${hang/ /+}"
  echo "$hang" >"$work/hang"
  : >"$work/times"
  for run in $(seq "$runs"); do
    : >"$work/pids"
    "$verify" --plan "$work/plan.toml" --device "$work/tty@1:1=S$run" --device "$work/tty@1:2=T$run" \
      --reference "$work/tty@1:3" --valve "$work/valve" --db "$work/results.sqlite" \
      >/dev/null 2>"$work/verify.err" </dev/null &
    pid=$!
    for _ in $(seq 400); do grep -q '^open ' "$work/pids" && break; sleep 0.05; done
    grep -q '^open ' "$work/pids" || { kill -KILL "$pid"; echo "the open never began: $(cat "$work/verify.err")" >&2; exit 1; }
    sleep 0.5
    start="$EPOCHREALTIME"
    kill -INT "$pid"
    status=0
    wait "$pid" || status=$?
    end="$EPOCHREALTIME"
    ms="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", (b - a) * 1000 }')"
    echo "$ms" >>"$work/times"
    left="$(left_behind)"
    note=""
    [ "$status" -eq 130 ] || { note+=" exit status $status, not 130;"; bad=1; }
    [ -z "$left" ] || { note+=" left behind: $left"; bad=1; }
    echo "$name run $run: $ms ms from SIGINT to exit$note"
    echo 0 >"$work/flow"
  done
  echo "$name: $runs runs, median $(median <"$work/times") ms, max $(sort -g "$work/times" | tail -n 1) ms"
done
exit "$bad"
