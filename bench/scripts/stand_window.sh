#!/usr/bin/env bash
# The stand window beside the service window, on one Xvfb display:
#  - start-up: exec to the window mapped and drawn (x_watch), and resident memory (VmRSS)
#    one second later, the two programs in alternation;
#  - a run of eight meters and a reference in series on one line (meter-sim), the valve a
#    program, the serials typed as a scanner types them: the stand window's CPU over the run
#    (utime + stime from /proc/PID/stat, against the wall time), and every 100 ms through the
#    run how long an input event waits for the window's thread (x_watch ping: a window
#    manager's _NET_WM_PING, answered by the event loop; the drawing is not in it).
#   bench/scripts/stand_window.sh [release] [RUNS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="$(build_dir_of "${1:-release}")"
runs="${2:-10}"
need Xvfb xdotool sqlite3
stand="$build/bin/tarvemo-qvt-stand" stream="$build/bin/tarvemo-qvt-stream"
sim="$build/bin/meter-sim" watch="$build/bin/x_watch"
for f in "$stand" "$stream" "$sim" "$watch"; do [ -x "$f" ] || { echo "no $f" >&2; exit 2; }; done
machine_line

work=$(mktemp -d /tmp/qvt-stand-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir -p home/.config/tarvemo-qvt-stream runtime stream
chmod 700 runtime
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=xcb
Xvfb -displayfd 3 -screen 0 1100x860x24 -nolisten tcp 3>display.txt 2>xvfb.err &
pids+=($!)
for _ in $(seq 100); do [ -s display.txt ] && break; sleep 0.05; done
export DISPLAY=":$(cat display.txt)"

ms() { echo $(($(date +%s%N) / 1000000)); }
# Start-up by x_watch (bench/x_watch.cpp): from the spawn to the window mapped and to its
# complete first drawing (DAMAGE), and VmRSS one second after that. (xdotool search --sync
# looks only every 0.5 s, too coarse for this.) Prints "NAME map=.. complete=.. rss_kb=..".
start_once() { echo "$1 $("$watch" launch --rss-after-ms 1000 -- "$2" 2>/dev/null)"; }
# One start of each first, not counted: the page and font caches warm.
(cd stream && start_once stream "$stream" >/dev/null)
start_once stand "$stand" >/dev/null
for _ in $(seq "$runs"); do
  (cd stream && start_once stream "$stream") >>startup.txt
  start_once stand "$stand" >>startup.txt
done
rm -rf home/.config/tarvemo-qvt-stream/* home/.local
field() { grep "^$1 " startup.txt | sed -n "s/.* $2=\([0-9.]*\).*/\1/p"; }
printf '%-7s %8s %9s %8s   (medians of %d starts, ms from exec; RSS in MB)\n' window map complete rss \
  "$runs"
for who in stream stand; do
  printf '%-7s %8s %9s %8s\n' "$who" "$(field $who map | median)" "$(field $who complete | median)" \
    "$(field $who rss_kb | median | awk '{printf "%.1f", $1 / 1024}')"
done

# Eight meters and the reference (1:9) in series; one point of 100 L at 36000 l/h.
meters=$(seq -s, -f '1:%g' 1 9)
echo 0 >flow
cat >valve <<EOF
#!/bin/sh
case "\$1" in
  open) echo "\$2" >"$work/flow.new" && mv "$work/flow.new" "$work/flow" ;;
  close) echo 0 >"$work/flow.new" && mv "$work/flow.new" "$work/flow" ;;
esac
EOF
chmod +x valve
printf '%s\n' 'name = "bench"' 'method = "standing"' 'mpe_percent = 2' \
  'reference_uncertainty_percent = 0.1' '[[point]]' 'flow_l_h = 36000' 'volume_l = 100' >plan.toml
"$sim" --link "$work/tty" --meters "$meters" --series --flow-file "$work/flow" --verbose \
  >sim.out 2>sim.err &
pids+=($!)
for _ in $(seq 100); do [ -L tty ] && break; sleep 0.05; done
{
  echo "[setup]"
  echo "port=$work/tty"
  echo "meters=$(seq -s, -f "$work/tty@1:%g" 1 9 | sed 's/,/, /g')"
  echo "reference=8"
  echo "plan=$work/plan.toml"
  echo "valve=$work/valve"
  echo "station=bench"
  echo "operator=bench"
  echo "certificates=$work/certificates"
  echo "database=$work/results.sqlite"
} >home/.config/tarvemo-qvt-stream/tarvemo-qvt-stand.ini
"$stand" >stand.out 2>stand.err &
app=$!
pids+=($app)
window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Tarvemo QVT Stand' | head -n 1)
xdotool windowfocus --sync "$window"
sleep 0.5
# The first meter's serial field, then the scanner: a code and Enter each; Enter at Start.
xdotool mousemove 700 277 click 1
for i in $(seq 8); do
  xdotool type --delay 5 "SN-$i"
  xdotool key Return
done
ticks() { awk '{print $14 + $15}' "/proc/$app/stat"; }
hz=$(getconf CLK_TCK)
requests_before=$(grep -c 'PC -> ZV' sim.err || true)
c0=$(ticks) t0=$(ms)
xdotool key Return
"$watch" ping --count 600 --every-ms 100 "$window" >ping.txt &
pinger=$!
pids+=($pinger)
finished() { [ "$(sqlite3 -readonly results.sqlite 'SELECT status FROM run' 2>/dev/null)" = finished ]; }
until finished; do
  [ $(($(ms) - t0)) -lt 120000 ] || { echo "the run did not finish: $(tail -3 stand.err)" >&2; exit 1; }
  sleep 0.1
done
c1=$(ticks) t1=$(ms)
kill "$pinger" 2>/dev/null || true
wait "$pinger" 2>/dev/null || true
requests=$(($(grep -c 'PC -> ZV' sim.err) - requests_before))
verdicts=$(sqlite3 -readonly results.sqlite "SELECT group_concat(verdict) FROM meter")
wall_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", (b - a) / 1000}')
cpu=$(awk -v c="$((c1 - c0))" -v hz="$hz" -v w="$((t1 - t0))" 'BEGIN {printf "%.1f", c / hz / (w / 1000) * 100}')
grep '^ping_ms=' ping.txt | cut -d= -f2 >pings.txt
echo "run: 8 meters + reference, ${wall_s} s, $requests requests on the line" \
  "($(awk -v r="$requests" -v w="$wall_s" 'BEGIN {printf "%.0f", r / w}')/s), verdicts $verdicts"
echo "FIGURE stand_window.cpu_during_run ${cpu} % of one core"
echo "FIGURE stand_window.pings $(wc -l <pings.txt)" \
  "median $(median <pings.txt) ms, p95 $(sort -g pings.txt | awk '{v[NR]=$1} END {print v[int(NR*0.95)+(NR*0.95>int(NR*0.95))]}') ms," \
  "max $(sort -g pings.txt | tail -1) ms, over 50 ms: $(awk '$1 > 50' pings.txt | wc -l)" \
  "(one sent every 100 ms: $(awk -v w="$wall_s" 'BEGIN {printf "%.0f", w * 10}') in the run)"
