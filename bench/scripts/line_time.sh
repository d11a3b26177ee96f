#!/usr/bin/env bash
# Which replies arrive whole within the 100 ms reply window on a real line: qvt-poll against
# meter-sim --pace (request and reply at 4800 baud) with an adapter's latency timer
# (--latency 1, 4, 16 ms) and the meter's turnaround (--delay 0 to 40 ms).
#   line_time.sh poll [REPEATS]     qvt-poll, each service REPEATS times (default 3)
#   line_time.sh window [REPEATS]   the real window on Xvfb, its buttons pressed
# Each cycle starts on an empty line: what a window cut off arrives later and is thrown
# away before the next request, so it never lands in front of the next reply. A reply
# counts as whole when it has every byte that the same service's reply has on an instant
# line. Build as QVT_BENCH_BUILD (any tree with qvt-poll, meter-sim and, for the window,
# tarvemo-qvt-stream will do). Prints one table row per setting.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="$(build_dir_of release)"
poll="$build/bin/qvt-poll"
sim="$build/bin/meter-sim"
[ -x "$poll" ] && [ -x "$sim" ] || { echo "build qvt-poll and meter-sim in $build first" >&2; exit 2; }

mode="${1:-poll}"
repeats="${2:-3}"
case "$mode" in
poll) ;;
window)
  need xvfb-run xdotool
  app_exe="$build/bin/tarvemo-qvt-stream"
  [ -x "$app_exe" ] || { echo "build tarvemo-qvt-stream in $build first" >&2; exit 2; }
  if [ -z "${QVT_LINE_TIME_ON_XVFB:-}" ]; then
    QVT_LINE_TIME_ON_XVFB=1 on_xvfb "$0" "$@"
    exit
  fi
  ;;
*) echo "usage: $0 poll|window [REPEATS]" >&2; exit 2 ;;
esac
services=(0 1 11 99 100 101 252)
work="$(mktemp -d "${TMPDIR:-/tmp}/qvt-line-bench.XXXXXX")"
link="$work/ttyMETER"
sim_pid=""
cleanup() {
  [ -n "${app_pid:-}" ] && kill -TERM "$app_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null || true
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
stop_sim() {
  kill -TERM "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
}

# The number of bytes in the reply of one cycle of service $1 (the csv's reply_hex column).
# What the reply window cut off arrives later and is thrown away (the terminal is raw with
# nothing to wait for, so cat ends once it has read what is there; root may read a port
# that the window holds).
drain() {
  sleep 0.15
  cat "$link" >/dev/null
}

# The window's buttons on a 1280x1024 Xvfb without a window manager (the window at 0, 0).
declare -A button_xy=([0]="130 180" [1]="343 180" [2]="556 180" [11]="768 180"
                      [99]="130 206" [100]="343 206" [101]="556 206" [252]="768 206")
app_pid=""
app_log=""
start_app() {
  (cd "$work" && exec "$app_exe" >app.out 2>app.err) &
  app_pid=$!
  local wid
  wid="$(xdotool search --sync --name '^Tarvemo QVT Stream$' | head -1)"
  for _ in $(seq 200); do grep -qs 'Лог-файл создан' "$work"/logs/*.log && break; sleep 0.02; done
  app_log="$(ls -t "$work"/logs/*.log | head -1)"
  xdotool windowfocus --sync "$wid"
  xdotool key ctrl+a
  xdotool type --delay 2 "$link"
  xdotool key Tab Tab space
  for _ in $(seq 200); do grep -qs 'Подключение установлено' "$app_log" && return 0; sleep 0.02; done
  echo "the window could not connect" >&2
  exit 1
}
stop_app() {
  kill -TERM "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
  rm -rf "$work/logs"
}

# The number of bytes in the reply of one cycle of service $1: qvt-poll's reply_hex, or the
# window's last "ZV -> PC:" line (0 when it reported no reply).
reply_bytes() {
  if [ "$mode" = poll ]; then
    "$poll" --port "$link" --service "$1" --count 1 --format csv 2>/dev/null |
      awk -F, 'NR == 2 { n = split($5, b, " "); print n }'
  else
    local before
    before="$(grep -c -e 'ZV -> PC:' -e 'Ответ не получен' "$app_log" || true)"
    # shellcheck disable=SC2086
    xdotool mousemove ${button_xy[$1]} click 1
    for _ in $(seq 100); do
      [ "$(grep -c -e 'ZV -> PC:' -e 'Ответ не получен' "$app_log" || true)" -gt "$before" ] && break
      sleep 0.02
    done
    grep -e 'ZV -> PC:' -e 'Ответ не получен' "$app_log" | tail -n 1 |
      awk '/ZV -> PC:/ { sub(/.*ZV -> PC: /, ""); print NF; next } { print 0 }'
  fi
  drain
}

machine_line
declare -A whole_size
start_sim --delay 0
[ "$mode" = window ] && start_app
for s in "${services[@]}"; do whole_size[$s]="$(reply_bytes "$s")"; done
[ "$mode" = window ] && stop_app
stop_sim
printf '%s, reply bytes on an instant line:' "$mode"
for s in "${services[@]}"; do printf ' %s:%s' "$s" "${whole_size[$s]}"; done
printf '\n\n| latency | turnaround |'
for s in "${services[@]}"; do printf ' %s |' "$s"; done
printf '\n|---|---|'
for _ in "${services[@]}"; do printf -- '---|'; done
printf '\n'

for latency in 1 4 16; do
  for delay in 0 10 20 25 30 40; do
    start_sim --pace --latency "$latency" --delay "$delay"
    [ "$mode" = window ] && start_app
    printf '| %s ms | %s ms |' "$latency" "$delay"
    for s in "${services[@]}"; do
      whole=0
      for _ in $(seq 1 "$repeats"); do
        [ "$(reply_bytes "$s")" = "${whole_size[$s]}" ] && whole=$((whole + 1))
      done
      if [ "$whole" -eq "$repeats" ]; then mark="whole"; elif [ "$whole" -eq 0 ]; then mark="**cut**"; else mark="$whole/$repeats"; fi
      printf ' %s |' "$mark"
    done
    printf '\n'
    [ "$mode" = window ] && stop_app
    stop_sim
  done
done
