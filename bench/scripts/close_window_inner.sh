# Runs on the Xvfb display that close_window.sh set up; see there.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
failed=0
times=()
for run in $(seq 1 "$QVT_RUNS"); do
  work="$(mktemp -d /tmp/qvt-close-XXXXXX)"
  cd "$work"
  "$QVT_SIM" --link "$work/tty" >sim.out 2>/dev/null &
  sim=$!
  for _ in $(seq 100); do [ -s sim.out ] && break; sleep 0.02; done
  "$QVT_EXE" >app.out 2>app.err &
  app=$!
  wid="$(xdotool search --sync --name '^Tarvemo QVT Stream$' | head -1)"
  for _ in $(seq 200); do grep -qs 'Лог-файл создан' logs/*.log && break; sleep 0.02; done
  log="$(ls logs/*.log)"
  # Keyboard only: the port field has the focus first; Tab, Tab reaches the connect button.
  xdotool windowfocus --sync "$wid"
  xdotool key ctrl+a
  xdotool type --delay 2 "$work/tty"
  xdotool key Tab Tab space
  for _ in $(seq 200); do grep -qs 'Подключение установлено' "$log" && break; sleep 0.02; done
  if ! grep -qs 'Подключение установлено' "$log"; then
    echo "run $run: could not connect"; failed=1; kill "$app" "$sim"; wait; continue
  fi
  # Four entry fields, then the services 0, 1, 2, 11, 99: ten Tabs to "100".
  xdotool key Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab
  keys=(); for _ in $(seq 20); do keys+=(space); done
  xdotool key --delay "${QVT_KEY_DELAY:-3}" "${keys[@]}"
  # The close request queues behind the key events: the program handles all 20 presses first.
  close_line="$("$QVT_WATCH" close --pid "$app" "$wid")"
  wait "$app"; status=$?
  requests=$(grep -c 'PC -> ZV:' "$log" || true)
  outcomes=$(grep -cE 'ZV -> PC:|Ответ не получен|Порт не открыт|Ошибка чтения' "$log" || true)
  ms="${close_line#close_to_exit_ms=}"
  times+=("$ms")
  reports=$(grep -cE 'ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|runtime error:' app.err || true)
  printf 'run %d: %d requests, %d in flight at the close, exit status %d, close to exit %s ms, sanitizer reports %d\n' \
    "$run" "$requests" "$((requests - outcomes))" "$status" "$ms" "$reports"
  in_flight=$((requests - outcomes))
  if [ "$status" -ne 0 ] || [ "$reports" -ne 0 ] || [ "$in_flight" -lt 10 ]; then
    failed=1; echo "--- stderr of run $run:"; head -40 app.err
  fi
  kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null
  cd /; rm -rf "$work"
done
printf 'FIGURE close.to_exit_median %s ms\n' "$(printf '%s\n' "${times[@]}" | median)"
if [ "$failed" -ne 0 ]; then echo "RESULT close-window FAIL"; exit 1; fi
echo "RESULT close-window PASS"
