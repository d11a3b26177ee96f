#!/usr/bin/env bash
# The test stand against meter-sims on pseudo-terminals:
#   stand.sh parallel N   eight meter-sims on eight terminals, one device each, polled in one
#                         run for service 100, N rounds back to back: the round time
#   stand.sh shared N     four meters on one terminal (meter-sim --meters), N rounds: the round
#   stand.sh scan         a scan of 100 addresses (two meters among them): its time
#   stand.sh memory N     eight devices on eight terminals, N rounds: resident memory over the run
# Build kind as QVT_BENCH_BUILD (default /work/build-bench; any tree with qvt-poll and
# meter-sim will do). Prints its figures; exits non-zero when a check fails.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="$(build_dir_of release)"
poll="$build/bin/qvt-poll"
sim="$build/bin/meter-sim"
[ -x "$poll" ] && [ -x "$sim" ] || { echo "build qvt-poll and meter-sim in $build first" >&2; exit 2; }
need python3

mode="${1:-}"
work="$(mktemp -d "${TMPDIR:-/tmp}/qvt-stand-bench.XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_sim() {  # start_sim LINK ARGS...
  local link=$1; shift
  "$sim" --link "$link" "$@" >/dev/null 2>>"$work/sim.err" &
  pids+=($!)
  for _ in $(seq 1 100); do [ -e "$link" ] && return 0; sleep 0.05; done
  echo "meter-sim did not start" >&2
  exit 1
}

# Round figures from the records: for each port, the gap between the starts of consecutive
# rounds (the first device's request); the whole run's rounds from first to last record.
round_figures() {  # round_figures CSV ROUNDS WINDOWS LIMIT_MS
  python3 - "$@" <<'PY'
import csv, datetime, statistics, sys
path, rounds, windows, limit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
rows = list(csv.DictReader(open(path, encoding="utf-8")))
bad = [r for r in rows if r["outcome"] != "ok"]
first = {}
starts = {}
for r in rows:
    first.setdefault(r["port"], r["device"])
    if r["device"] == first[r["port"]]:
        starts.setdefault(r["port"], []).append(datetime.datetime.fromisoformat(r["time"]))
over = []
for port, times in starts.items():
    over += [(b - a).total_seconds() * 1000 - 100 * windows for a, b in zip(times, times[1:])]
over.sort()
q = lambda p: over[min(len(over) - 1, int(p * len(over)))]
times = [datetime.datetime.fromisoformat(r["time"]) for r in rows]
whole = (max(times) - min(times)).total_seconds() * 1000 / (rounds - 1) - 100 * windows
print(f"records {len(rows)}, not ok {len(bad)}, ports {len(starts)}")
print(f"round time above {windows} x 100 ms (record times, 1 ms resolution): median {statistics.median(over):.1f} ms, "
      f"p90 {q(0.9):.1f} ms, p99 {q(0.99):.1f} ms, max {max(over):.1f} ms; whole run {whole:.2f} ms a round")
sys.exit(0 if not bad and statistics.median(over) <= limit else 1)
PY
}

machine_line

case "$mode" in
parallel)
  n="${2:-200}"
  devices=()
  for i in 1 2 3 4 5 6 7 8; do
    start_sim "$work/tty$i" --seed "$i"
    devices+=(--device "$work/tty$i")
  done
  status=0
  "$poll" "${devices[@]}" --service 100 --interval 0 --count "$n" --format csv \
    --output "$work/records.csv" 2>"$work/poll.err" || status=$?
  echo "qvt-poll exit status $status"
  grep -v PASS "$work/poll.err" | grep ': FAIL' || true
  round_figures "$work/records.csv" "$n" 1 5
  ;;
shared)
  n="${2:-200}"
  start_sim "$work/ttyLINE" --meters 1:1,1:2,1:3,1:4
  "$poll" --device "$work/ttyLINE@1:1" --device "$work/ttyLINE@1:2" \
    --device "$work/ttyLINE@1:3" --device "$work/ttyLINE@1:4" --service 100 --interval 0 \
    --count "$n" --format csv --output "$work/records.csv" 2>"$work/poll.err" || status=$?
  echo "qvt-poll exit status ${status:-0}"
  grep ': FAIL' "$work/poll.err" || true
  round_figures "$work/records.csv" "$n" 4 8
  ;;
scan)
  start_sim "$work/ttyLINE" --meters 1:17,1:80
  start=$(date +%s%N)
  "$poll" --scan --port "$work/ttyLINE" --sku 1 --adr 1-100 >"$work/found" 2>"$work/scan.err"
  end=$(date +%s%N)
  cat "$work/scan.err"
  ms=$(( (end - start) / 1000000 ))
  echo "scan of 100 addresses: ${ms} ms wall (process start to end), limit 100 x 102 ms = 10200 ms;" \
       "found $(wc -l <"$work/found")"
  [ "$ms" -le 10200 ] && [ "$(wc -l <"$work/found")" = 2 ]
  ;;
memory)
  n="${2:-10000}"
  devices=()
  for i in 1 2 3 4 5 6 7 8; do
    start_sim "$work/tty$i" --seed "$i"
    devices+=(--device "$work/tty$i")
  done
  "$poll" "${devices[@]}" --service 100 --interval 0 --count "$n" --format csv \
    --output "$work/records.csv" 2>"$work/poll.err" &
  poll_pid=$!
  pids+=("$poll_pid")
  : >"$work/rss"
  while kill -0 "$poll_pid" 2>/dev/null; do
    awk '/VmRSS/ {print $2}' "/proc/$poll_pid/status" >>"$work/rss" 2>/dev/null || true
    sleep 5
  done
  status=0
  wait "$poll_pid" || status=$?
  python3 - "$work/rss" "$work/records.csv" "$n" "$status" <<'PY'
import collections, csv, sys
rss = [int(x) for x in open(sys.argv[1]).read().split()]
rows = list(csv.DictReader(open(sys.argv[2], encoding="utf-8")))
records = len(rows)
n, status = int(sys.argv[3]), int(sys.argv[4])
print(f"rounds {n} of 8 devices: {records} records, exit status {status}, outcomes "
      f"{dict(collections.Counter(r['outcome'] for r in rows))}")
print(f"RSS: 2nd sample {rss[1]} kB, at 10% {rss[len(rss) // 10]} kB, at 50% {rss[len(rss) // 2]} kB, "
      f"last {rss[-1]} kB, max {max(rss)} kB ({len(rss)} samples, 5 s apart)")
sys.exit(0 if records == 8 * n and status == 0 and max(rss[1:]) - rss[1] <= 64 else 1)
PY
  ;;
*)
  echo "usage: stand.sh parallel N | shared N | scan | memory N" >&2
  exit 2
  ;;
esac
