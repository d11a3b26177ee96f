#!/usr/bin/env bash
# qvt-poll against meter-sim on a pseudo-terminal, as a bench engineer would run it:
#   poll.sh timing N     back to back (--interval 0), N cycles: cycle time, CPU, resident memory
#   poll.sh faults N     against meter-sim --faults 0.2, N cycles: exactly one record each,
#                        every ok row the device's own answer, and what each fault cost
#   poll.sh unplug       --reconnect through the device going away and coming back at the
#                        same link path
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
work="$(mktemp -d "${TMPDIR:-/tmp}/qvt-poll-bench.XXXXXX")"
link="$work/ttyMETER"
sim_pid=""
poll_pid=""
cleanup() {
  for pid in $poll_pid $sim_pid; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_sim() {  # start_sim ARGS...: meter-sim on a fresh terminal behind $link
  "$sim" --link "$link" "$@" >"$work/sim.out" 2>>"$work/sim.err" &
  sim_pid=$!
  for _ in $(seq 1 100); do [ -e "$link" ] && return 0; sleep 0.05; done
  echo "meter-sim did not start" >&2
  exit 1
}

machine_line

case "$mode" in
timing)
  n="${2:-3000}"
  start_sim --seed 7
  "$poll" --port "$link" --service 100 --interval 0 --count "$n" --format csv \
    --output "$work/records.csv" &
  poll_pid=$!
  # Resident memory every 2 s, and CPU time at the end, from /proc.
  : >"$work/rss"
  while kill -0 "$poll_pid" 2>/dev/null; do
    awk '/VmRSS/ {print $2}' "/proc/$poll_pid/status" >>"$work/rss" 2>/dev/null || true
    ticks="$(awk '{print $14 + $15}' "/proc/$poll_pid/stat" 2>/dev/null || true)"
    [ -n "$ticks" ] && echo "$ticks" >"$work/ticks"
    sleep 2
  done
  status=0
  wait "$poll_pid" || status=$?
  poll_pid=""
  python3 - "$work/records.csv" "$work/rss" "$work/ticks" "$n" "$status" "$(getconf CLK_TCK)" <<'PY'
import csv, datetime, statistics, sys
path, rss_path, ticks_path, n, status, hz = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
rows = list(csv.DictReader(open(path, encoding="utf-8")))
times = [datetime.datetime.fromisoformat(r["time"]) for r in rows]
gaps = sorted((b - a).total_seconds() * 1000 for a, b in zip(times, times[1:]))
over = [g - 100 for g in gaps]
q = lambda p: over[min(len(over) - 1, int(p * len(over)))]
wall = (times[-1] - times[0]).total_seconds()
rss = [int(x) for x in open(rss_path).read().split()]
ticks = int(open(ticks_path).read().split()[0])
print(f"cycles {len(rows)} of {n}, exit status {status}, outcomes ok {sum(r['outcome'] == 'ok' for r in rows)}")
print(f"cycle time above the 100 ms window (record times, 1 ms resolution): median {statistics.median(over):.1f} ms, p99 {q(0.99):.1f} ms, max {max(over):.1f} ms")
print(f"CPU: {ticks / hz:.2f} s over {wall:.0f} s = {100 * ticks / hz / wall:.2f} %")
print(f"RSS: first sample {rss[0]} kB, at 10% {rss[len(rss) // 10]} kB, last {rss[-1]} kB, max {max(rss)} kB ({len(rss)} samples)")
ok = len(rows) == n
sys.exit(0 if ok else 1)
PY
  ;;
faults)
  n="${2:-10000}"
  start_sim --seed 11 --faults 0.2 --verbose
  status=0
  "$poll" --port "$link" --service 100,101 --interval 0 --count "$((n / 2))" --format jsonl \
    --output "$work/records.jsonl" || status=$?
  python3 - "$work/records.jsonl" "$work/sim.err" "$n" "$status" <<'PY'
import collections, json, re, sys
path, sim_log, n, status = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
lines = open(path, encoding="utf-8").read().split("\n")
assert lines[-1] == "", "the last record is not complete"
records = [json.loads(l) for l in lines[:-1]]
outcomes = collections.Counter(r["outcome"] for r in records)
times = [r["time"] for r in records]
services = [r["service"] for r in records]
alternate = all(s == (100 if i % 2 == 0 else 101) for i, s in enumerate(services))

# The device's log numbers every request it hears and names, on each reply, the request it
# answers, the fault the dice dealt it and the noise bytes sent before it; a copy of a
# repeated reply is logged apart ("copy of the reply to request N") and answers nothing.
# Record k is the cycle of request k + 1.
requests = 0
answers = {}  # request number -> {"frame": the meter's bytes, or None; "fault": name or None}
for l in open(sim_log, encoding="utf-8"):
    if " PC -> ZV: " in l and "(request " in l:
        requests += 1
        continue
    if " ZV -> PC: " not in l or "(copy of the reply" in l:
        continue
    m = re.search(r"request (\d+)", l)
    if not m:
        continue
    fault = re.search(r"fault: ([a-z ]+)", l)
    entry = {"fault": fault.group(1) if fault else None, "frame": None}
    sent = re.search(r" ZV -> PC: ((?:[0-9A-F]{2} )*[0-9A-F]{2})  \(reply to request", l)
    if sent:
        noise = re.search(r"(\d+) bytes of noise before it", l)
        entry["frame"] = sent.group(1).split()[int(noise.group(1)) if noise else 0:]
    answers[int(m.group(1))] = entry

# Faults after which no whole frame of the meter's own went on the line: an ok row there
# took for an answer bytes that no meter sent as they are.
spoiling = {"short reply", "no checksum", "bad checksum", "collision"}

def values_of(frame):  # service 100: flow (0.1 l/h) and direction; 101: volumes (0.01 l)
    b = [int(x, 16) for x in frame]
    le = lambda lo, hi: sum(v << (8 * i) for i, v in enumerate(b[lo:hi]))
    if b[4] == 100:
        return {"flow_l_h": le(5, 9) / 10, "direction": 1 if b[9] == 43 else -1}
    return {"volume_pos_l": le(5, 11) / 100, "volume_neg_l": le(11, 17) / 100}

# An ok row is right when its request's answer went on the line whole, that frame is in the
# row's reply (the rest counted as strays, where the row counts them), and the row's values
# are the frame's (not those of a copy or another frame beside it).
wrong = []
slow = 0
for k, r in enumerate(records):
    if r["outcome"] != "ok":
        continue
    a = answers.get(k + 1)
    why = None
    if a is None or a["frame"] is None:
        why = "the device sent nothing for this request"
    elif a["fault"] in spoiling:
        why = "the device sent no whole frame (" + a["fault"] + ")"
    else:
        frame = " ".join(a["frame"])
        reply = r.get("reply_hex") or ""
        if frame not in reply:
            why = "the device's frame is not in the reply"
        elif "stray_bytes" in r and int(r["stray_bytes"]) != len(reply.split()) - len(a["frame"]):
            why = "stray_bytes is not the count of the bytes beside the frame"
        else:
            for name, value in values_of(a["frame"]).items():
                got = r.get(name)
                if got is None or abs(abs(float(got)) - abs(value)) > 1e-9:
                    why = f"{name} {got} is not the frame's {value}"
        if why is None and a["fault"] in ("late", "split", "repeat"):
            slow += 1
    if why:
        wrong.append((k, why, r.get("reply_hex")))

# What each fault cost: its own cycle when that was not ok, and the fault-free cycles after
# it, up to the next ok or fault, that were not ok either (a late reply or a copy there).
dealt = collections.Counter()
own = collections.defaultdict(collections.Counter)
after = collections.Counter()
unexplained = 0
last = None
for k, r in enumerate(records):
    f = answers.get(k + 1, {}).get("fault")
    if f:
        dealt[f] += 1
        own[f][r["outcome"]] += 1
        last = f
    elif r["outcome"] != "ok":
        if last:
            after[last] += 1
        else:
            unexplained += 1
    else:
        last = None

print(f"records {len(records)} of {n} cycles; requests the device heard {requests}; exit status {status}")
print(f"ok rows that are not the device's own answer to that very request (bytes and values): {len(wrong)}", wrong[:3])
print(f"ok rows whose answer came late, split or twice (whole within the window all the same): {slow}")
print(f"services in round order: {alternate}; times strictly increasing: {times == sorted(set(times))}")
print("outcomes:", dict(outcomes))
print("faults meter-sim dealt:", dict(dealt))
print("what each fault cost, in cycles not ok (its own; fault-free ones after it):")
for f in sorted(dealt):
    lost = sum(c for o, c in own[f].items() if o != "ok")
    print(f"  {f:12} dealt {dealt[f]:5}, own {lost:5}, after {after[f]:4}; own outcomes {dict(own[f])}")
print(f"cycles not ok with no fault before them: {unexplained}")
ok = len(records) == n and requests == n and alternate and status == 1 and not wrong
print("check:", "passed" if ok else "FAILED")
sys.exit(0 if ok else 1)
PY
  ;;
unplug)
  start_sim --seed 3
  "$poll" --port "$link" --service 100 --interval 200 --reconnect --format csv \
    --output "$work/records.csv" &
  poll_pid=$!
  sleep 3
  kill -TERM "$sim_pid"; wait "$sim_pid" || true
  echo "device gone at $(date +%T.%3N)"
  sleep 4
  start_sim --seed 4
  echo "device back at $(date +%T.%3N)"
  sleep 3
  kill -INT "$poll_pid"
  status=0
  wait "$poll_pid" || status=$?
  poll_pid=""
  python3 - "$work/records.csv" "$status" <<'PY'
import csv, itertools, sys
rows = list(csv.DictReader(open(sys.argv[1], encoding="utf-8")))
runs = [(k, len(list(g))) for k, g in itertools.groupby(r["outcome"] for r in rows)]
print("exit status", sys.argv[2], "; outcome runs in order:", runs)
for r in rows:
    if r["outcome"] != "ok":
        print("  ", r["time"], r["outcome"], r["error"])
        break
gone = [r for r in rows if r["outcome"] == "disconnected"]
if gone:
    print("   disconnected from", gone[0]["time"], "to", gone[-1]["time"], f"({len(gone)} records)")
words = [k for k, _ in runs]
ok = words[:1] == ["ok"] and "disconnected" in words and words[-1] == "ok" and sys.argv[2] == "1"
print("check:", "passed" if ok else "FAILED")
sys.exit(0 if ok else 1)
PY
  ;;
*)
  echo "usage: $0 timing N | faults N | unplug" >&2
  exit 2
  ;;
esac
