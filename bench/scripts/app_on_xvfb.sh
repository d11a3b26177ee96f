# Sourced on an Xvfb display: starts meter-sim and the real program in a fresh working
# directory and connects through the keyboard, as an operator would. Sets work, sim, app,
# wid, log. Needs QVT_EXE and QVT_SIM.
start_connected_app() {
  work="$(mktemp -d /tmp/qvt-xvfb-XXXXXX)"
  cd "$work"
  "$QVT_SIM" --link "$work/tty" ${QVT_SIM_ARGS:-} >sim.out 2>/dev/null &
  sim=$!
  for _ in $(seq 100); do [ -s sim.out ] && break; sleep 0.02; done
  "$QVT_EXE" >app.out 2>app.err &
  app=$!
  wid="$(xdotool search --sync --name '^Tarvemo QVT Stream$' | head -1)"
  for _ in $(seq 200); do grep -qs 'Лог-файл создан' logs/*.log && break; sleep 0.02; done
  log="$(ls "$work"/logs/*.log)"
  # The port field has the focus first; Tab, Tab reaches the connect button.
  xdotool windowfocus --sync "$wid"
  xdotool key ctrl+a
  xdotool type --delay 2 "$work/tty"
  xdotool key Tab Tab space
  for _ in $(seq 200); do grep -qs 'Подключение установлено' "$log" && return 0; sleep 0.02; done
  echo "could not connect" >&2
  return 1
}

stop_app() {
  kill "$app" "$sim" 2>/dev/null
  wait "$app" "$sim" 2>/dev/null
  cd /
  rm -rf "$work"
}
