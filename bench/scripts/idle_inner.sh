# Runs on the Xvfb display that idle.sh set up; see there.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/app_on_xvfb.sh"
start_connected_app || exit 1
xdotool mousemove 1270 1010  # the pointer away from the window, as it would rest elsewhere
sleep 2

snapshot() {
  for t in /proc/"$app"/task/*; do
    printf '%s %s %s\n' "${t##*/}" \
      "$(awk '/^voluntary_ctxt_switches/ {v=$2} /^nonvoluntary_ctxt_switches/ {n=$2} END {print v+n}' "$t/status")" \
      "$(tr ' ' '_' <"$t/comm")"
  done | sort
}
before="$(snapshot)"
sleep "$QVT_IDLE_SECONDS"
after="$(snapshot)"
echo "wake-ups over ${QVT_IDLE_SECONDS} s, per thread (context switches, voluntary + involuntary):"
gui_wakeups=0
while read -r tid count name; do
  was="$(awk -v t="$tid" '$1==t {print $2}' <<<"$before")"
  delta=$((count - ${was:-0}))
  role="Qt's"
  [ "$tid" = "$app" ] && { role="ours (GUI thread)"; gui_wakeups=$delta; }
  printf '  %-8s %-18s %6d   %s\n' "$tid" "$name" "$delta" "$role"
done <<<"$after"
echo "threads: $(ls /proc/"$app"/task | wc -l)"

echo "system calls returned over ${QVT_IDLE_SECONDS} s (strace -f):"
timeout -s INT "$QVT_IDLE_SECONDS" strace -f -qq -p "$app" -o "$work/strace.txt" 2>/dev/null
if [ -s "$work/strace.txt" ]; then
  awk '{split($2, c, "("); n[$1 " " c[1]]++} END {for (k in n) print "  " k ": " n[k]}' \
    "$work/strace.txt" | sort
else
  echo "  none"
fi
printf 'FIGURE idle.gui_thread_wakeups %d\n' "$gui_wakeups"
grep -q 'Подключение установлено' "$log" && echo "still connected: yes"
stop_app
if [ "$gui_wakeups" -ne 0 ]; then echo "RESULT idle FAIL"; exit 1; fi
echo "RESULT idle PASS"
