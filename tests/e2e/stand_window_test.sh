#!/usr/bin/env bash
# The stand window in a real window on a virtual X server, driven from the keyboard as an
# operator with a barcode scanner drives it, against meter-sim's bench line: five meters in
# series on one terminal, four under test with errors of +0.8 %, -1.7 %, +1.2 % and -0.4 %,
# the fifth the reference. The plan, the station and the operator, the port, a scan, the
# reference, the four serials scanned (the code, then Enter), Start; the valve worked through
# the window's banner (the flow file written, then Enter); the meters' verdicts on their tiles,
# their certificates and their results in the database; each certificate printed from its
# tile through Qt's print dialog (to a PDF file: the test's print server has no printers);
# one meter's history and its certificate opened from there; the operator's choices
# remembered in the settings.
#   stand_window_test.sh PROGRAM METER_SIM CLOSE_WINDOW [SCREENSHOT_DIR]
# PROGRAM may be a desktop entry (….desktop): the program is then started as the desktop's
# menu starts it, with gio launch. With SCREENSHOT_DIR the set-up, the run and the result are
# saved there as stand-setup.png, stand-run.png and stand-result.png, and the first printed
# certificate's page as stand-printed.png. A failure saves the
# screen as stand-window-failure.png in the directory the test was started in.
set -euo pipefail
program=$(readlink -f "$1") sim=$(readlink -f "$2") close_window=$(readlink -f "$3") shots=${4:-}
started_in=$PWD

missing=()
for tool in Xvfb xdotool xmodmap import convert sqlite3 pdftotext; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "SKIP: the stand window's test needs ${missing[*]}: the virtual X server" \
    "(xvfb), xdotool, xmodmap (x11-xserver-utils), ImageMagick (the banner is seen on the" \
    "screen), sqlite3 (the" \
    "results read back) and pdftotext (poppler-utils: the printed certificates read back);" \
    "scripts/deps.sh --quick installs them"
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
# Printing goes to a print server that is not there, so that the print dialog offers its
# PDF file and never a printer of the machine's.
export CUPS_SERVER="$work/no-print-server.sock"

set_flow 0
"$sim" --link "$work/tty" --meters 1:1,1:2,1:3,1:4,1:5 --series --flow-file "$work/flow" \
  --error 1:1=0:0.8 --error 1:2=0:-1.7 --error 1:3=0:1.2 --error 1:4=0:-0.4 --verbose \
  >sim.out 2>sim.err &
pids+=($!)
wait_for 10 test -L "$work/tty" || fail "meter-sim did not start: $(cat sim.err)"
printf '%s\n' 'name = "два режима"' 'method = "standing"' 'mpe_percent = 2' \
  'reference_uncertainty_percent = 0.1' \
  '[[point]]' 'flow_l_h = 36000' 'volume_l = 20' '[[point]]' 'flow_l_h = 18000' 'volume_l = 10' \
  >plan.toml

# The screen as large as the window, which the program makes 1100 x 860; kept as it is when
# its last client leaves (an X server otherwise starts afresh then, with its first keymap).
Xvfb -displayfd 3 -screen 0 1100x860x24 -nolisten tcp -noreset 3>display.txt 2>xvfb.err &
pids+=($!)
wait_for 10 test -s display.txt || fail "Xvfb did not start"
export DISPLAY=":$(cat display.txt)"
export QT_QPA_PLATFORM=xcb
# The Russian letters pressed with Alt, bound to spare keys of the virtual keyboard before the
# window starts, so that xdotool presses those keys as they are. (Left to itself it rebinds a
# spare key at each press, and a window busy at that moment reads the key by the old binding.)
letters=(Cyrillic_em Cyrillic_er Cyrillic_i Cyrillic_ze Cyrillic_te)
spare=($(xmodmap -pke | awk 'NF == 3 && $1 == "keycode" && $2 > 200 { print $2 }' | head -n ${#letters[@]}))
[ ${#spare[@]} -eq ${#letters[@]} ] || fail "the virtual keyboard has no ${#letters[@]} spare keys"
for i in "${!letters[@]}"; do
  xmodmap -e "keycode ${spare[$i]} = ${letters[$i]}" || fail "could not bind ${letters[$i]}"
done

if [[ "$program" == *.desktop ]]; then
  # As the menu starts it. gio hands the program to the desktop's launcher and ends; the
  # program is then followed through its window.
  gio launch "$program" >run.out 2>run.err || fail "gio launch $program failed"
  app_pid=""
  launched=yes
else
  launched=
  "$program" >run.out 2>run.err &
  app_pid=$!
  pids+=($app_pid)
fi
window=$(timeout 20 xdotool search --sync --name '^Tarvemo QVT Stand' | head -n 1) || true
[ -n "$window" ] || fail "no window"
if [ -z "$app_pid" ]; then
  app_pid=$(xdotool getwindowpid "$window") || fail "no process of the window"
  pids+=($app_pid)
  echo "$program started by gio launch: $(readlink -f "/proc/$app_pid/exe")"
fi
xdotool windowfocus --sync "$window"
sleep 0.3

# Set-up. The plan (Alt+М), then Tab past its "Выбрать…" to the station and the operator.
alt_ru() {
  xdotool key "alt+$1"
  sleep 0.2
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
xdotool type --delay 5 "1-6"
xdotool key Tab space
wait_for 10 bash -c "[ \$(grep -c 'PC -> ZV' '$work/sim.err') -ge 6 ]" || fail "the scan asked no 6 addresses"
sleep 1.5  # the last address's reply window, then the scan's end reaches the window
# The scan left the focus in the first meter's serial. The reference: Tab along the serials
# to the reference buttons, down to the fifth meter's, Space; back along the four "Убрать"
# buttons and the four serials to the first (the reference's serial is disabled, the unchosen
# reference buttons are not on the Tab path).
xdotool key Tab Tab Tab Tab Tab Down Down Down Down space
for _ in 1 2 3 4 5 6 7 8; do xdotool key shift+Tab; done
# The barcode scanner: a code and Enter, four times; after the last serial Enter is at Start.
serials=(SN-PLUS SN-MINUS SN-HIGH SN-LOW)
for serial in "${serials[@]}"; do
  xdotool type --delay 5 "$serial"
  xdotool key Return
done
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
    [ "$(find "$certificates" -name '*.html' 2>/dev/null | wc -l)" -eq 4 ]
}
wait_for 60 ended || fail "the run did not end with four certificates"
sleep 0.5
shot result
# The tiles' verdicts: ГОДЕН on green (white letters) on all four, nowhere the red of НЕ ГОДЕН.
green=$(pixels '#00803C') red=$(pixels '#B40000')
[ "$green" -gt 40000 ] || fail "the verdicts are not shown on the four tiles ($green green pixels)"
[ "$red" -eq 0 ] || fail "a tile shows a failed verdict ($red red pixels)"

# The database: the run as typed, each meter where it was, both passed; every point's error
# within its U of the meter's true error.
q() { sqlite3 -readonly -separator '|' "$db" "$1"; }
run_id=$(q "SELECT run_id FROM run")
[ "$(q "SELECT status, station, operator_name, plan_name, method, reference_desc FROM run")" = \
  "finished|stand-1|Ivanova|два режима|standing|$work/tty@1:5" ] ||
  fail "the run is stored as: $(q "SELECT * FROM run")"
[ "$(q "SELECT meter_no, serial, port, sku, adr, verdict FROM meter ORDER BY meter_no")" = \
  "1|SN-PLUS|$work/tty|1|1|pass
2|SN-MINUS|$work/tty|1|2|pass
3|SN-HIGH|$work/tty|1|3|pass
4|SN-LOW|$work/tty|1|4|pass" ] || fail "the meters are stored as: $(q "SELECT * FROM meter")"
points=$(q "SELECT meter_no, point_index, error_percent, uncertainty_percent, verdict FROM point_result")
[ "$(wc -l <<<"$points")" -eq 8 ] || fail "not two points of four meters: $points"
awk -F'|' 'BEGIN { e[1] = 0.8; e[2] = -1.7; e[3] = 1.2; e[4] = -0.4 }
           { t = e[$1]; d = $3 - t; if (d < 0) d = -d
             if (d > $4 || $5 != "pass") { print "point " $2 " of meter " $1 ": E = " $3 " %, U = " $4 " %, " $5; bad = 1 } }
           END { exit bad }' <<<"$points" >bad_points.txt || fail "$(cat bad_points.txt)"

# The certificates: one for each serial, of this run, with the pass verdict.
for serial in "${serials[@]}"; do
  files=("$certificates/${serial}_"*.html)
  [ -f "${files[0]}" ] || fail "no certificate of $serial"
  grep -qF '<span class="word">ГОДЕН</span>: счётчик прошёл поверку' "${files[0]}" ||
    fail "the certificate of $serial does not say it passed"
  grep -qF "$run_id" "${files[0]}" || fail "the certificate of $serial is not of run $run_id"
  grep -qF "stand-1" "${files[0]}" || fail "the certificate of $serial lacks the station"
done

# Printed from the tiles: from "Новая поверка", which has the focus at the end, Tab to the
# first tile's "Открыть сертификат", Tab to its "Печать", Space; Qt's print dialog offers a
# PDF file named after the certificate in the home folder, and Enter prints. The next tile's
# "Печать" is two Tabs on.
dialogs() { xdotool search --onlyvisible --name '.' 2>/dev/null | wc -l; }
windows_before=$(dialogs)
for serial in "${serials[@]}"; do
  xdotool key Tab Tab space
  wait_for 10 bash -c "[ \$(xdotool search --onlyvisible --name '.' 2>/dev/null | wc -l) -gt $windows_before ]" ||
    fail "no print dialog for the certificate of $serial"
  sleep 0.3
  xdotool key Return
  wait_for 30 bash -c "ls '$HOME'/${serial}_*.pdf >/dev/null 2>&1" ||
    fail "the certificate of $serial was not printed to $HOME/${serial}_….pdf"
  wait_for 10 bash -c "[ \$(xdotool search --onlyvisible --name '.' 2>/dev/null | wc -l) -eq $windows_before ]" ||
    fail "the print dialog stayed open"
  # A window manager gives the focus back to the window a dialog closes over; this screen
  # has none, so the test does.
  xdotool windowfocus --sync "$window"
done
for serial in "${serials[@]}"; do
  pdf=$(echo "$HOME/${serial}_"*.pdf)
  wait_for 10 bash -c "pdftotext '$pdf' - >/dev/null 2>&1" || fail "$pdf is no whole PDF"
  # Qt's PDF keeps the font's ligatures as such: "ff" in a run's number is one glyph, which
  # pdftotext gives as U+FB00.
  text=$(pdftotext "$pdf" - | sed 's/\xEF\xAC\x80/ff/g; s/\xEF\xAC\x81/fi/g; s/\xEF\xAC\x82/fl/g')
  # A narrow cell may break the run's number after one of its hyphens.
  tr -d '\n' <<<"$text" | grep -qF -- "$run_id" || {
    printf '%s\n' "$text" >"$started_in/printed-$serial.txt"
    fail "the printed certificate of $serial lacks its run $run_id (its text: $started_in/printed-$serial.txt)"
  }
  for want in "Заводской номер $serial" "ГОДЕН: счётчик прошёл поверку" "stand-1"; do
    grep -qF -- "$want" <<<"$text" || {
      printf '%s\n' "$text" >"$started_in/printed-$serial.txt"
      fail "the printed certificate of $serial lacks: $want (its text: $started_in/printed-$serial.txt)"
    }
  done
done
if [ -n "$shots" ]; then
  pdftoppm -r 60 -png -singlefile "$(echo "$HOME/${serials[0]}_"*.pdf)" "$shots/stand-printed"
fi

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
if [ -z "$launched" ]; then  # started by gio, the program is no child of this script
  status=0
  wait "$app_pid" || status=$?
  [ "$status" -eq 0 ] || fail "exit status $status"
fi
ini="$XDG_CONFIG_HOME/tarvemo-qvt-stream/tarvemo-qvt-stand.ini"
for line in "port=$work/tty" "adr=1-6" "reference=4" "plan=$work/plan.toml" "station=stand-1" \
  "operator=Ivanova"; do
  grep -qxF -- "$line" "$ini" || fail "the settings lack $line: $(cat "$ini" 2>/dev/null)"
done
echo "stand window against meter-sim: scanned 5 meters, 4 serials from the scanner, 2 points" \
  "through the banner, ГОДЕН on four tiles, their certificates written and printed to PDF, the" \
  "history's certificate opened"
