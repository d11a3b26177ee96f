#!/usr/bin/env bash
# The real program in a real window on a virtual X server, driven from the keyboard as an
# operator would, against the virtual metering device: connect, press the eight service
# buttons, close the window; then read the log file.
#   real_window_test.sh PROGRAM METER_SIM CLOSE_WINDOW [SCREENSHOT.png]
set -euo pipefail
program=$1 sim=$2 close_window=$3 screenshot=${4:-}

work=$(mktemp -d /tmp/qvt-window-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/run.err" ] && sed 's/^/  program stderr: /' "$work/run.err" >&2; exit 1; }

wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}
log_has() { grep -qF -- "$1" "$work"/logs/*.log 2>/dev/null; }

cd "$work"
"$sim" --link "$work/meter" --sku 1 --adr 1 >sim.out 2>sim.err &
pids+=($!)
wait_for 10 test -L "$work/meter" || fail "meter-sim did not start"

Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>display.txt 2>xvfb.err &
pids+=($!)
wait_for 10 test -s display.txt || fail "Xvfb did not start"
export DISPLAY=":$(cat display.txt)"
export QT_QPA_PLATFORM=xcb

"$program" >run.out 2>run.err &
app_pid=$!
wait_for 20 log_has "Лог-файл создан: logs/" || fail "no log file"
window=$(xdotool search --sync --name '^Tarvemo QVT Stream$' | head -n 1)
[ -n "$window" ] || fail "no window"
xdotool windowfocus --sync "$window"
sleep 0.3

# Focus starts in the port selector: type the device's path, Tab to the connect button.
xdotool key --clearmodifiers ctrl+a
xdotool type --delay 5 "$work/meter"
xdotool key Tab Tab space
wait_for 10 log_has "Подключение установлено" || fail "did not connect"

# From the connect button: four identifier fields, then the service buttons in order.
xdotool key Tab Tab Tab Tab
for service in 0 1 2 11 99 100 101 252; do
  xdotool key Tab space
  wait_for 10 log_has "Ответ сервиса $service:" || fail "no reply to service $service"
done
sleep 0.2
[ -n "$screenshot" ] && import -window root "$screenshot"

"$close_window" "$window"
status=0
wait_for 10 bash -c "! kill -0 $app_pid 2>/dev/null" || fail "window closed but program still runs"
wait "$app_pid" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"

log=$(cat "$work"/logs/*.log)
expect_line() { grep -qxF -- "$1" <<<"$log" || fail "log lacks the line: $1"; }
expect_entry() { grep -qE -- "^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\] $1\$" <<<"$log" || fail "log lacks the entry: $1"; }
expect_line "=================================================="
expect_entry "Подключение установлено"
expect_entry "PC -> ZV: 00 00 01 01 00 02"
expect_entry "PC -> ZV: 01 01 01 01 01 05"
expect_entry "PC -> ZV: 01 01 01 01 02 06"
expect_entry "PC -> ZV: 01 01 01 01 0B 0F"
expect_entry "PC -> ZV: 01 01 01 01 63 67"
expect_entry "PC -> ZV: 01 01 01 01 64 68"
expect_entry "PC -> ZV: 01 01 01 01 65 69"
expect_entry "PC -> ZV: 01 01 01 01 FC 11 00 11"
for service in 0 1 2 11 99 100 101 252; do
  expect_line "--- Отправка запроса сервиса $service ---"
  expect_entry "Ответ сервиса $service:"
done
expect_entry "ZV -> PC: 01 01 01 01 64( [0-9A-F]{2}){6}"
expect_entry "  Идентифицировано устройство: Sku=1, Adr=1"
expect_entry "  Сброс объема выполнен"
expect_entry "    Расход: [0-9]+\.[0-9] л/час"
expect_entry "    Суммарный: -?[0-9]+\.[0-9]{2} л"
expect_entry "    Температура: [0-9]+ °C"
expect_entry "  CW2: 0x[0-9A-F]{2}"
if grep -qE "таймаут|Ошибка" <<<"$log"; then fail "unexpected failure lines in the log"; fi
echo "real window against meter-sim: 8 services answered, log complete, exit status 0"
