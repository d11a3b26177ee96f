#!/usr/bin/env bash
# qvt-verify against meter-sim's bench line, whose errors are known:
#   verify.sh coverage [RUNS]  RUNS runs (default 14) alternating standing and flying, each a
#                              three-point plan over four meters with random constant errors
#                              (-3 % to +3 %) and an exact reference meter: how often
#                              |E - E_true| <= U over all points, and the worst |E - E_true| / U
#   verify.sh overhead         a three-point plan of each method: its wall time beside the
#                              time its volumes need at their flows
# Build kind as QVT_BENCH_BUILD (default /work/build-bench; any tree with qvt-verify and
# meter-sim will do). Prints its figures.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="$(build_dir_of release)"
verify="$build/bin/qvt-verify"
sim="$build/bin/meter-sim"
[ -x "$verify" ] && [ -x "$sim" ] || { echo "build qvt-verify and meter-sim in $build first" >&2; exit 2; }

mode="${1:-}"
work="$(mktemp -d "${TMPDIR:-/tmp}/qvt-verify-bench.XXXXXX")"
sim_pid=""
cleanup() {
  [ -z "$sim_pid" ] || kill -TERM "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/valve" <<VALVE
#!/bin/sh
[ "\$1" = open ] && flow=\$2 || flow=0
echo "\$flow" >"$work/flow.new" && mv "$work/flow.new" "$work/flow"
VALVE
chmod +x "$work/valve"

# The three points of every plan: flow l/h and volume L.
points=(3600:2 2400:2 1800:2)
plan() {  # plan METHOD: the plan file's path
  local file="$work/$1.toml"
  printf 'name = "bench %s"\nmethod = "%s"\nmpe_percent = 3\nreference_uncertainty_percent = 0.1\n' \
    "$1" "$1" >"$file"
  for p in "${points[@]}"; do
    printf '[[point]]\nflow_l_h = %s\nvolume_l = %s\n' "${p%%:*}" "${p##*:}" >>"$file"
  done
  echo "$file"
}

start_sim() {  # start_sim ERRORS...: four meters 1:1..1:4 with these errors, reference 1:5
  [ -z "$sim_pid" ] || { kill -TERM "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; }
  rm -f "$work/tty"
  echo 0 >"$work/flow"
  local args=() i=1
  for e in "$@"; do args+=(--error "1:$i=0:$e"); i=$((i + 1)); done
  "$sim" --link "$work/tty" --meters 1:1,1:2,1:3,1:4,1:5 --series --flow-file "$work/flow" \
    "${args[@]}" >/dev/null 2>"$work/sim.err" &
  sim_pid=$!
  for _ in $(seq 100); do [ -e "$work/tty" ] && return 0; sleep 0.05; done
  echo "meter-sim made no terminal: $(cat "$work/sim.err")" >&2
  exit 1
}

run_verify() {  # run_verify METHOD OUT: one run; its results on OUT
  # 1: a meter failed; 3: one without a verdict (a point without a figure, listed below).
  local status=0
  "$verify" --plan "$(plan "$1")" --reference "$work/tty@1:5" --valve "$work/valve" \
    --db "$work/results.sqlite" --station bench \
    --device "$work/tty@1:1=M1" --device "$work/tty@1:2=M2" --device "$work/tty@1:3=M3" \
    --device "$work/tty@1:4=M4" >"$2" 2>"$work/verify.err" </dev/null || status=$?
  case "$status" in
    0 | 1 | 3) ;;
    *) echo "qvt-verify failed ($status): $(cat "$work/verify.err")" >&2; exit 1 ;;
  esac
}

case "$mode" in
  coverage)
    runs="${2:-14}"
    machine_line
    : >"$work/all"
    : >"$work/missing"
    for run in $(seq "$runs"); do
      method=standing
      [ $((run % 2)) -eq 0 ] && method=flying
      errors=()
      for _ in 1 2 3 4; do errors+=("$(awk -v r="$RANDOM" 'BEGIN { printf "%.2f", (r / 32767) * 6 - 3 }')"); done
      start_sim "${errors[@]}"
      run_verify "$method" "$work/run.out"
      # "meter M2 ..." then "  point ...: E = +0.81 %, U = 0.11 %, ..." (E and U as stated, 2 to
      # 4 decimals, E = 0.00 without a sign): method, truth, E, U.
      awk -v m="$method" -v e1="${errors[0]}" -v e2="${errors[1]}" -v e3="${errors[2]}" -v e4="${errors[3]}" '
        BEGIN { t["M1"] = e1; t["M2"] = e2; t["M3"] = e3; t["M4"] = e4 }
        /^meter / { who = $2 }
        /^  point .*: E = / {
          match($0, /E = [-+0-9.]+/); e = substr($0, RSTART + 4, RLENGTH - 4)
          match($0, /U = [0-9.]+/); u = substr($0, RSTART + 4, RLENGTH - 4)
          print m, t[who], e, u
        }' "$work/run.out" >>"$work/all"
      # A point without an error figure, with its reason.
      grep -E '^  point ' "$work/run.out" | grep -v ': E = ' | sed "s/^/run $run: no figure: /" >>"$work/missing" || true
      echo "run $run ($method, errors ${errors[*]} %): $(wc -l <"$work/all") points so far"
    done
    awk '{ d = $3 - $2; if (d < 0) d = -d; r = d / $4; n[$1]++; if (d <= $4) ok[$1]++;
           if (r > w[$1]) w[$1] = r; if (r > worst) worst = r; all++; if (d <= $4) good++;
           su[$1] += $4 }
         END {
           for (m in n) printf "%s: %d points, |E - E_true| <= U in %d (%.1f %%), worst |E - E_true|/U %.2f, mean U %.3f %%\n", m, n[m], ok[m], 100 * ok[m] / n[m], w[m], su[m] / n[m]
           printf "all: %d points, |E - E_true| <= U in %d (%.1f %%), worst |E - E_true|/U %.2f\n", all, good, 100 * good / all, worst
         }' "$work/all"
    [ ! -s "$work/missing" ] || { echo "points without an error figure:"; cat "$work/missing"; }
    ;;
  overhead)
    machine_line
    start_sim 0.8 -1.7 0.3 -0.5
    need_s="$(printf '%s\n' "${points[@]}" | awk -F: '{ s += $2 / $1 * 3600 } END { printf "%.2f", s }')"
    for method in standing flying; do
      for round in 1 2 3; do
        start="$(date +%s.%N)"
        run_verify "$method" "$work/run.out"
        end="$(date +%s.%N)"
        awk -v m="$method" -v a="$start" -v b="$end" -v need="$need_s" \
          'BEGIN { printf "%s: three points, four meters and a reference: %.2f s, volumes %.2f s, beyond them %.2f s\n", m, b - a, need, b - a - need }'
      done
    done
    ;;
  *)
    echo "usage: verify.sh coverage [RUNS] | overhead" >&2
    exit 2
    ;;
esac
