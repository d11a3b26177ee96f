#!/usr/bin/env bash
# The stand window in a real window on a virtual X server, driven from the keyboard as an
# operator with a barcode scanner drives it, against meter-sim's bench line: three meters in
# series on one terminal, two under test with errors of +0.8 % and -1.7 %, the third the
# reference. The plan, the station and the operator, the port, a scan, the reference, the two
# serials scanned (the code, then Enter), Start; the valve worked through the window's banner
# (the flow file written, then Enter); both meters' verdicts on their tiles, their certificates
# and their results in the database; one meter's history and its certificate opened from there;
# the operator's choices remembered in the settings.
#   stand_window_test.sh PROGRAM METER_SIM CLOSE_WINDOW [SCREENSHOT_DIR]
# With SCREENSHOT_DIR the set-up, the run and the result are saved there as stand-setup.png,
# stand-run.png and stand-result.png. A failure saves the screen as stand-window-failure.png in
# the directory the test was started in.
set -euo pipefail
program=$(readlink -f "$1") sim=$(readlink -f "$2") close_window=$(readlink -f "$3") shots=${4:-}
started_in=$PWD

missing=()
for tool in Xvfb xdotool import convert sqlite3; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "SKIP: the stand window's test needs ${missing[*]}: the virtual X server" \
    "(xvfb), xdotool, ImageMagick (the banner is seen on the screen) and sqlite3" \
    "(the results read back); scripts/deps.sh --quick installs them"
  exit 77
fi
if [ -n "$shots" ]; then mkdir -p "$shots" && shots=$(cd "$shots" && pwd); fi

work=$(mktemp -d /tmp/qvt-stand-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  if [ -n "${DISPLAY:-}" ] && import -window root "$started_in/stand-window-failure.png" 2>/dev/null; then
    echo "  the screen: $started_in/stand-window-failure.png" >&2
  fi
  [ -f "$work/run.err" ] && sed 's/^/  program stderr: /' "$work/run.err" >&2
  exit 1
}

wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}
shot() { [ -z "$shots" ] || import -window root "$shots/stand-$1.png"; }
# How many pixels of the screen have exactly this colour.
pixels() {
  import -window root miff:- |
    convert - -fill black +opaque "$1" -fill white -opaque "$1" -format '%[fx:round(mean*w*h)]' info:
}
banner_shown() { [ "$(pixels '#FFEC99')" -gt 2000 ]; }  # the banner's yellow
banner_gone() { [ "$(pixels '#FFEC99')" -eq 0 ]; }
set_flow() { echo "$1" >"$work/flow.new" && mv "$work/flow.new" "$work/flow"; }

cd "$work"
mkdir -p home/.config home/.local/share runtime bin
chmod 700 runtime
# The operator's settings, the results and the certificates in a home of the test's own.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_RUNTIME_DIR="$work/runtime"
db="$XDG_DATA_HOME/tarvemo-qvt-stream/results.sqlite"
certificates="$HOME/Сертификаты поверки"
# "Open certificate" hands the file to the desktop's opener: here one that writes it down.
cat >bin/xdg-open <<EOF
#!/bin/sh
printf '%s\n' "\$1" >>"$work/opened"
EOF
chmod +x bin/xdg-open
export PATH="$work/bin:$PATH"

set_flow 0
"$sim" --link "$work/tty" --meters 1:1,1:2,1:3 --series --flow-file "$work/flow" \
  --error 1:1=0:0.8 --error 1:2=0:-1.7 --verbose >sim.out 2>sim.err &
pids+=($!)
wait_for 10 test -L "$work/tty" || fail "meter-sim did not start: $(cat sim.err)"
printf '%s\n' 'name = "два режима"' 'method = "standing"' 'mpe_percent = 2' \
  'reference_uncertainty_percent = 0.1' \
  '[[point]]' 'flow_l_h = 36000' 'volume_l = 20' '[[point]]' 'flow_l_h = 18000' 'volume_l = 10' \
  >plan.toml

# The screen as large as the window, which the program makes 1100 x 860.
Xvfb -displayfd 3 -screen 0 1100x860x24 -nolisten tcp 3>display.txt 2>xvfb.err &
pids+=($!)
wait_for 10 test -s display.txt || fail "Xvfb did not start"
export DISPLAY=":$(cat display.txt)"
export QT_QPA_PLATFORM=xcb

"$program" >run.out 2>run.err &
app_pid=$!
pids+=($app_pid)
window=$(timeout 20 xdotool search --sync --name '^Tarvemo QVT Stand' | head -n 1) || true
[ -n "$window" ] || fail "no window"
xdotool windowfocus --sync "$window"
sleep 0.3

# Set-up. The plan (Alt+М), then Tab past its "Выбрать…" to the station and the operator.
# (xdotool presses a Russian letter on a spare key it rebinds for it: the window may see the
# key before the new binding, so an Alt+letter is pressed twice, which moves the focus to the
# same field, and the texts typed are Latin.)
alt_ru() {
  xdotool key "alt+$1"
  sleep 0.3
  xdotool key "alt+$1"
  sleep 0.1
}
alt_ru Cyrillic_em
xdotool type --delay 5 "$work/plan.toml"
xdotool key Tab Tab
xdotool type --delay 5 "stand-1"
xdotool key Tab
xdotool type --delay 5 "Ivanova"
# The port (Alt+Р), the addresses to scan (Alt+D), Tab to "Найти счётчики".
alt_ru Cyrillic_er
xdotool key ctrl+a
xdotool type --delay 5 "$work/tty"
xdotool key alt+d ctrl+a
xdotool type --delay 5 "1-4"
xdotool key Tab space
wait_for 10 bash -c "[ \$(grep -c 'PC -> ZV' '$work/sim.err') -ge 4 ]" || fail "the scan asked no 4 addresses"
sleep 1.5  # the last address's reply window, then the scan's end reaches the window
# The scan left the focus in the first meter's serial. The reference: Tab along the serials
# to the reference buttons, down to the third meter's, Space; back to the first serial (the
# reference's is disabled, the unchosen reference buttons are not on the Tab path).
xdotool key Tab Tab Tab Down Down space
xdotool key shift+Tab shift+Tab shift+Tab shift+Tab
# The barcode scanner: a code and Enter, twice; after the last serial Enter is at Start.
xdotool type --delay 5 "SN-PLUS"
xdotool key Return
xdotool type --delay 5 "SN-MINUS"
xdotool key Return
sleep 0.3
shot setup
xdotool key Return

# The run. The banner asks to open the valve at each point's flow and to close it; its button
# has the focus and Enter presses it.
answered=0
for flow in 36000 0 18000 0; do
  wait_for 60 banner_shown || fail "no banner for the valve after $answered answers"
  set_flow "$flow"
  xdotool key Return
  wait_for 10 banner_gone || fail "Enter did not answer the banner ($answered answered before)"
  answered=$((answered + 1))
  if [ "$answered" -eq 3 ]; then
    sleep 1  # the second point's volume passing, the first point's results on the tiles
    shot run
  fi
done

ended() {
  [ "$(sqlite3 -readonly "$db" "SELECT status FROM run" 2>/dev/null)" = finished ] &&
    [ "$(find "$certificates" -name '*.html' 2>/dev/null | wc -l)" -eq 2 ]
}
wait_for 60 ended || fail "the run did not end with two certificates"
sleep 0.5
shot result
# The tiles' verdicts: ГОДЕН on green (white letters) on both, nowhere the red of НЕ ГОДЕН.
green=$(pixels '#00803C') red=$(pixels '#B40000')
[ "$green" -gt 20000 ] || fail "the verdicts are not shown on both tiles ($green green pixels)"
[ "$red" -eq 0 ] || fail "a tile shows a failed verdict ($red red pixels)"

# The database: the run as typed, each meter where it was, both passed; every point's error
# within its U of the meter's true error.
q() { sqlite3 -readonly -separator '|' "$db" "$1"; }
run_id=$(q "SELECT run_id FROM run")
[ "$(q "SELECT status, station, operator_name, plan_name, method, reference_desc FROM run")" = \
  "finished|stand-1|Ivanova|два режима|standing|$work/tty@1:3" ] ||
  fail "the run is stored as: $(q "SELECT * FROM run")"
[ "$(q "SELECT meter_no, serial, port, sku, adr, verdict FROM meter ORDER BY meter_no")" = \
  "1|SN-PLUS|$work/tty|1|1|pass
2|SN-MINUS|$work/tty|1|2|pass" ] || fail "the meters are stored as: $(q "SELECT * FROM meter")"
points=$(q "SELECT meter_no, point_index, error_percent, uncertainty_percent, verdict FROM point_result")
[ "$(wc -l <<<"$points")" -eq 4 ] || fail "not two points of two meters: $points"
awk -F'|' '{ t = $1 == 1 ? 0.8 : -1.7; d = $3 - t; if (d < 0) d = -d
             if (d > $4 || $5 != "pass") { print "point " $2 " of meter " $1 ": E = " $3 " %, U = " $4 " %, " $5; bad = 1 } }
           END { exit bad }' <<<"$points" >bad_points.txt || fail "$(cat bad_points.txt)"

# The certificates: one for each serial, of this run, with the pass verdict.
for serial in SN-PLUS SN-MINUS; do
  files=("$certificates/${serial}_"*.html)
  [ -f "${files[0]}" ] || fail "no certificate of $serial"
  grep -qF '<span class="word">ГОДЕН</span>: счётчик прошёл поверку' "${files[0]}" ||
    fail "the certificate of $serial does not say it passed"
  grep -qF "$run_id" "${files[0]}" || fail "the certificate of $serial is not of run $run_id"
  grep -qF "stand-1" "${files[0]}" || fail "the certificate of $serial lacks the station"
done

# History (Alt+И): the serial scanned into its field (Alt+З) lists the run; "Открыть
# сертификат" (Alt+Т) opens the selected run's certificate.
alt_ru Cyrillic_i
sleep 0.2
alt_ru Cyrillic_ze
xdotool type --delay 5 "SN-MINUS"
xdotool key Return
# The history is read when Enter comes; on a loaded machine that takes a moment, so the
# button is pressed again until a certificate was opened.
for _ in 1 2 3 4 5; do
  sleep 0.5
  xdotool key alt+Cyrillic_te
  wait_for 2 test -s opened && break
done
test -s opened || fail "the history opened no certificate"
url=$(head -n 1 opened)
path=${url#file://}
path=$(printf '%b' "${path//%/\\x}")
[ "$path" = "$(echo "$certificates"/SN-MINUS_*.html)" ] ||
  fail "the history opened $url, not the certificate of SN-MINUS"

# Closed as a window manager closes it: exit status 0 and the choices saved for the next run.
"$close_window" "$window"
wait_for 10 bash -c "! kill -0 $app_pid 2>/dev/null" || fail "window closed but program still runs"
status=0
wait "$app_pid" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
ini="$XDG_CONFIG_HOME/tarvemo-qvt-stream/tarvemo-qvt-stand.ini"
for line in "port=$work/tty" "adr=1-4" "reference=2" "plan=$work/plan.toml" "station=stand-1" \
  "operator=Ivanova"; do
  grep -qxF -- "$line" "$ini" || fail "the settings lack $line: $(cat "$ini" 2>/dev/null)"
done
echo "stand window against meter-sim: scanned 3 meters, 2 serials from the scanner, 2 points" \
  "through the banner, ГОДЕН on both tiles and certificates, the history's certificate opened"
