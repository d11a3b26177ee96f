#!/usr/bin/env bash
# The Windows program as a Windows user gets it, under wine on a virtual X server: the
# installer run silently into a fresh prefix (its entry in Apps, a Start-menu entry for each
# window, the service window and the stand window, that starts in the folder of whoever
# starts it), the service window started through its entry, driven from the keyboard against
# virtual metering devices behind COM ports, closed with the window's close control; then its
# log file is read. The stand window is started through its own entry and verifies four
# meters at one point against a bench line behind COM5, its verdicts and certificates
# checked, and prints the four certificates through Windows' print dialog to a print queue
# of the test's own (a CUPS server in the test's folder, which wine gives its programs as a
# printer; without cupsd, root or Ghostscript that part is skipped, and says so). Last, the
# portable folder is started from a folder whose path has Cyrillic letters and blanks, and the
# installation is removed with its uninstaller, silently.
#   window_test.sh SETUP.exe PORTABLE.zip METER_SIM CLOSE_WINDOW [SCREENSHOT.png]
# Ends with "windows-window: N passed, N failed".
set -euo pipefail
setup=$(realpath "$1") zip=$(realpath "$2") sim=$(realpath "$3") close_window=$(realpath "$4")
screenshot=${5:+$(realpath -m "$5")}
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/../../scripts/lib/wine.sh"
. "$here/print-queue.sh"
find_wine || { echo "FAIL: no wine found (install the Debian packages wine and wine64)" >&2; exit 1; }

pids=()
passed=0
work=""
prefix=""  # this test's wine prefix, once it is set (below)
cleanup() {
  if [ -n "$prefix" ]; then WINEPREFIX="$prefix" "$wineserver" -k >/dev/null 2>&1 || true; fi
  print_queue_stop
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$work" ]; then rm -rf "$work"; fi
}
trap cleanup EXIT
work=$(mktemp -d "${TMPDIR:-/tmp}/qvt-win-window-XXXXXX")
fail() {
  echo "FAIL: $*" >&2
  # What the screen showed when it failed, beside the screenshot asked for.
  if [ -n "$screenshot" ] && [ -n "${DISPLAY:-}" ]; then
    import -window root "${screenshot%.png}-failure.png" 2>/dev/null &&
      echo "  the screen at the failure: ${screenshot%.png}-failure.png" >&2
  fi
  for f in "$work"/run*.err; do [ -s "$f" ] && sed "s|^|  $(basename "$f"): |" "$f" >&2; done
  echo "windows-window: $passed passed, 1 failed"
  exit 1
}
pass() { passed=$((passed + 1)); echo "ok: $*"; }
# WM_DELETE_WINDOW, as a window manager's close control sends it, to the program's window
# until the program has ended (a window found while wine is still making it may be gone by
# the time the message is sent, so the window is looked up anew each time).
close_app() {  # close_app PID [TITLE_REGEX]: by default the service window's title
  local pid=$1 title=${2:-'^Tarvemo QVT Stream$'} w
  for _ in $(seq 1 30); do
    kill -0 "$pid" 2>/dev/null || return 0
    for w in $(xdotool search --onlyvisible --name "$title" 2>/dev/null || true); do
      "$close_window" "$w" 2>/dev/null || true
    done
    sleep 1
  done
  ! kill -0 "$pid" 2>/dev/null
}
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

prefix="$work/prefix"
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all WINELOADER="$wine"
export WINEDLLOVERRIDES="mscoree,mshtml=" WINESERVER="$wineserver"
unset WAYLAND_DISPLAY

Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display.txt" 2>"$work/xvfb.err" &
pids+=($!)
wait_for 30 test -s "$work/display.txt" || fail "Xvfb did not start: $(cat "$work/xvfb.err")"
export DISPLAY=":$(cat "$work/display.txt")"

# The printer: a queue of the test's own, there before the prefix is made, as a desktop's
# printer is there before wine is installed. CUPS's server keeps its jobs as root's only when
# run by root, and wine's PostScript is read back with Ghostscript.
printing=""
if [ "$(id -u)" -ne 0 ]; then
  printing_why="this test starts its print queue's server (cupsd) only as root; run it as root (CI does)"
elif ! command -v gs >/dev/null; then
  printing_why="Ghostscript (gs) is missing; scripts/deps.sh installs it"
elif mkdir -p "$work/cups" && print_queue_start "$work/cups"; then
  printing=yes
else
  printing_why=$print_queue_why
fi

# A fresh prefix that plays Windows 10, the oldest Windows the Qt of the program runs on.
"$wine" wineboot.exe --init </dev/null >"$work/wineboot.out" 2>&1 || fail "wineboot failed"
"$wine" reg.exe add 'HKCU\Software\Wine' /v Version /d win10 /f </dev/null >/dev/null 2>&1 ||
  fail "could not set the Windows version"
"$here/prefix-fonts.sh" "$WINEPREFIX" || fail "could not give the prefix its dialog face"
"$wineserver" -w

# --- The installer, silent -------------------------------------------------------------
"$wine" "$setup" /S </dev/null >"$work/setup.out" 2>&1 || fail "the silent install failed"
"$wineserver" -w
install_dir="$WINEPREFIX/drive_c/Program Files/Tarvemo QVT Stream"
exe="$install_dir/tarvemo-qvt-stream.exe"
stand_exe="$install_dir/tarvemo-qvt-stand.exe"
[ -f "$exe" ] || fail "no program in $install_dir"
[ -f "$stand_exe" ] || fail "no stand window in $install_dir"
[ -f "$install_dir/Qt6PrintSupport.dll" ] || fail "no Qt6PrintSupport.dll (the stand window prints) installed"
[ -f "$install_dir/Uninstall.exe" ] || fail "no uninstaller in $install_dir"
[ -f "$install_dir/platforms/qwindows.dll" ] || fail "no Windows platform plugin installed"
for text in LICENSE.txt THIRD-PARTY-NOTICES.txt QT-COPYRIGHT.txt; do
  [ -s "$install_dir/$text" ] || fail "no $text installed"
done
grep -q '^MIT License' "$install_dir/LICENSE.txt" || fail "LICENSE.txt is not the MIT licence"
grep -q 'GNU LESSER GENERAL PUBLIC LICENSE' "$install_dir/THIRD-PARTY-NOTICES.txt" ||
  fail "the notices lack Qt's licence text"
grep -q '^Files: src/3rdparty/pcre2/' "$install_dir/QT-COPYRIGHT.txt" ||
  fail "QT-COPYRIGHT.txt does not cover the code Qt carries from other projects"
start_menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"
shortcut="$start_menu/Tarvemo QVT Stream.lnk"
stand_shortcut="$start_menu/Tarvemo QVT Stand.lnk"
[ -f "$shortcut" ] || fail "no Start-menu entry $shortcut"
[ -f "$stand_shortcut" ] || fail "no Start-menu entry $stand_shortcut"
extra=$(cd "$start_menu" && find . -iname '*tarvemo*' -o -iname 'uninstall*' |
  grep -vxF -e './Tarvemo QVT Stream.lnk' -e './Tarvemo QVT Stand.lnk' || true)
[ -z "$extra" ] || fail "the Start menu holds more than the two entries: $extra"
# An entry's target and start folder, a line each, as the shell link stores them: header
# flags at 0x14, then the optional item-ID list and link information (the target's local
# path, at the offset its header gives), then counted strings (name, relative path, working
# directory, ...), each present when its flag is set.
link_fields() {  # link_fields SHORTCUT
  python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
flags = struct.unpack_from('<I', data, 0x14)[0]
pos = 0x4c
if flags & 0x1:
    pos += 2 + struct.unpack_from('<H', data, pos)[0]
target = ''
if flags & 0x2:
    info = pos
    local = info + struct.unpack_from('<I', data, info + 0x10)[0]
    target = data[local:data.index(b'\0', local)].decode('latin-1')
    pos += struct.unpack_from('<I', data, pos)[0]
print(target)
width = 2 if flags & 0x80 else 1
for bit in (0x4, 0x8, 0x10):
    if flags & bit:
        count = struct.unpack_from('<H', data, pos)[0]
        text = data[pos + 2:pos + 2 + count * width]
        pos += 2 + count * width
        if bit == 0x10:
            print(text.decode('utf-16-le' if width == 2 else 'latin-1').rstrip('\0'))
PY
}
for entry in "$shortcut" "$stand_shortcut"; do
  fields=$(link_fields "$entry")
  target=$(sed -n 1p <<<"$fields") start_folder=$(sed -n 2p <<<"$fields")
  # Each entry its own program.
  case "$entry" in
    "$shortcut") want='C:\Program Files\Tarvemo QVT Stream\tarvemo-qvt-stream.exe' ;;
    *) want='C:\Program Files\Tarvemo QVT Stream\tarvemo-qvt-stand.exe' ;;
  esac
  [ "${target,,}" = "${want,,}" ] ||
    fail "the Start-menu entry $(basename "$entry") starts '$target', not '$want'"
  # Not the installing user's own folder (C:\users\NAME): each user's, expanded at start.
  [ "$start_folder" = '%USERPROFILE%' ] ||
    fail "the Start-menu entry $(basename "$entry") starts in '$start_folder', not in %USERPROFILE%"
done
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarvemo QVT Stream'
reg_value() {  # reg_value NAME: the data of one value of the uninstall key
  "$wine" reg.exe query "$uninstall_key" /v "$1" </dev/null 2>/dev/null | tr -d '\r' |
    sed -nE "s/^ +$1 +REG_[A-Z_]+ +//p"
}
version=$(sed -E 's/.*tarvemo-qvt-stream-([0-9.]+)-win64-setup\.exe$/\1/' <<<"$setup")
grep -q 'Uninstall.exe' <<<"$(reg_value UninstallString)" || fail "the uninstaller is not registered"
[ "$(reg_value DisplayVersion)" = "$version" ] || fail "DisplayVersion is '$(reg_value DisplayVersion)'"
[ -n "$(reg_value Publisher)" ] || fail "no Publisher in the uninstall entry"
[ "$(reg_value DisplayIcon)" = 'C:\Program Files\Tarvemo QVT Stream\tarvemo-qvt-stream.exe' ] ||
  fail "DisplayIcon is '$(reg_value DisplayIcon)'"
size_kb=$(($(reg_value EstimatedSize)))
installed_kb=$(du -sk "$install_dir" | cut -f1)
# The size Apps shows: what the folder holds, give or take the file system's block rounding.
[ "$size_kb" -gt $((installed_kb / 2)) ] && [ "$size_kb" -le "$installed_kb" ] ||
  fail "EstimatedSize $size_kb KB for a folder of $installed_kb KB"
pass "silent install: both windows, plugins, print support, licence and notices, uninstaller; a Start-menu entry for each window starting in %USERPROFILE%; Apps entry with version $version, publisher, icon, $size_kb KB"

# A window program (no console of its own) with its icon and version information.
headers=$(objdump -p "$exe")
grep -q 'Subsystem.*(Windows GUI)' <<<"$headers" || fail "the program is not a window program"
resources=$(wrestool -l "$exe")
grep -q 'type=14' <<<"$resources" || fail "the program carries no icon"
grep -q 'type=16' <<<"$resources" || fail "the program carries no version information"
# The stand window likewise, with an icon of its own and its own description.
headers=$(objdump -p "$stand_exe")
grep -q 'Subsystem.*(Windows GUI)' <<<"$headers" || fail "the stand window is not a window program"
resources=$(wrestool -l "$stand_exe")
grep -q 'type=14' <<<"$resources" || fail "the stand window carries no icon"
cmp -s <(wrestool -x -t14 "$exe") <(wrestool -x -t14 "$stand_exe") &&
  fail "the stand window carries the service window's icon, not its own"
wrestool -x --raw -t16 "$stand_exe" | iconv -f UTF-16LE -t UTF-8 2>/dev/null | tr -d '\0' |
  grep -q "FileDescription.*Tarvemo QVT Stand.*ProductVersion.*$version" ||
  fail "the stand window's version information lacks its description or $version"
resources=$(wrestool -l "$install_dir/qvt-poll.exe")
grep -q 'type=14' <<<"$resources" || fail "qvt-poll.exe carries no icon"
grep -q 'type=16' <<<"$resources" || fail "qvt-poll.exe carries no version information"
wrestool -x --raw -t16 "$install_dir/qvt-poll.exe" | iconv -f UTF-16LE -t UTF-8 2>/dev/null | tr -d '\0' |
  grep -q "ProductVersion.*$version" || fail "qvt-poll.exe's version information lacks $version"
wrestool -x --raw -t16 "$setup" | iconv -f UTF-16LE -t UTF-8 2>/dev/null | tr -d '\0' |
  grep -q "ProductVersion.*$version" || fail "the setup carries no version information with $version"
pass "window programs with icons (the stand window its own) and version information; qvt-poll.exe and the setup with theirs"

# --- Four virtual meters behind COM10, COM2, COM9 and COM1 (mapped in that order) -------
# Mapped as wine's users map ports: values under HKLM\Software\Wine\Ports, which wine's
# mount manager turns into devices and publishes in SERIALCOMM when the prefix starts. The
# machine's own serial devices are mapped from COM99 down; wine may still add one of them
# under the first free name (COM3 here), which the list then shows between the meters.
meters=(10 2 9 1)
{
  printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
  n=99
  for device in /dev/ttyS[0-9]* /dev/ttyUSB[0-9]* /dev/ttyACM[0-9]*; do
    [ -e "$device" ] || continue
    printf '"COM%d"="%s"\r\n' "$n" "$device"
    n=$((n - 1))
  done
  for n in "${meters[@]}"; do
    "$sim" --link "$work/meter$n" --sku "$n" --adr "$n" >"$work/sim$n.out" 2>"$work/sim$n.err" &
    pids+=($!)
    wait_for 10 test -L "$work/meter$n" || fail "meter-sim $n did not start"
    printf '"COM%d"="%s"\r\n' "$n" "$(readlink -f "$work/meter$n")"
  done
  # The stand window's bench line behind COM5: five meters in series following a flow file,
  # four under test with errors of +0.8 %, -1.7 %, +1.2 % and -0.4 %, the fifth the reference.
  echo 0 >"$work/flow"
  "$sim" --link "$work/bench" --meters 1:1,1:2,1:3,1:4,1:5 --series --flow-file "$work/flow" \
    --error 1:1=0:0.8 --error 1:2=0:-1.7 --error 1:3=0:1.2 --error 1:4=0:-0.4 --verbose \
    >"$work/sim-bench.out" 2>"$work/sim-bench.err" &
  pids+=($!)
  wait_for 10 test -L "$work/bench" || fail "the bench line's meter-sim did not start"
  printf '"COM5"="%s"\r\n' "$(readlink -f "$work/bench")"
} >"$work/ports.reg"
"$wine" reg.exe import "Z:${work//\//\\}\\ports.reg" </dev/null >/dev/null 2>&1 ||
  fail "could not map the ports"
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -w

# --- Started as the Start menu starts it -----------------------------------------------
profile=$(cd "$WINEPREFIX/drive_c/users" && ls -d */ | grep -v '^Public/$' | head -n 1)
home="$WINEPREFIX/drive_c/users/${profile%/}"
"$wine" start /wait 'C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Tarvemo QVT Stream.lnk' \
  </dev/null >"$work/run1.out" 2>"$work/run1.err" &
app=$!
pids+=($app)
log_has() { grep -qF -- "$1" "$home"/logs/*.log 2>/dev/null; }
wait_for 60 log_has 'Лог-файл создан: logs\tarvemo_qvt_' || fail "no log file under the user's folder"
pass "started from the Start-menu entry: the log is in the user's folder, logs\\ with a backslash"

window=$(xdotool search --sync --onlyvisible --name '^Tarvemo QVT Stream$' | head -n 1)
[ -n "$window" ] || fail "no window"
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
sleep 1

# Focus starts in the port selector, whose text is the first port of the list: connect,
# ask service 0 (the meter answers with its own Sku), disconnect (five steps back to the
# connect button), two steps back to the selector, the next entry. COM1 and COM2 must be
# the first two, though they were mapped last; the rest of the list (with whatever serial
# device of the machine wine maps beside the meters) is in the screenshot of the open list.
reply_from() {  # reply_from N: service 0 answered by the meter with Sku N
  wait_for 15 log_has "Идентифицировано устройство: Sku=$1, Adr=$1"
}
order=()
for expected in 1 2; do
  xdotool key Tab Tab space
  sleep 0.5
  xdotool key Tab Tab Tab Tab Tab space
  reply_from "$expected" || fail "entry $((${#order[@]} + 1)) of the port list is not COM$expected"
  order+=("COM$expected")
  xdotool key shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab space
  sleep 0.5
  xdotool key shift+Tab shift+Tab
  [ "$expected" = 2 ] || xdotool key Down
done
pass "the selector lists ${order[*]} first: numeric order, not the order of mapping"
if [ -n "$screenshot" ]; then
  xdotool key alt+Down
  sleep 1
  import -window root "${screenshot%.png}-ports.png"
  xdotool key Escape
  sleep 0.3
fi

# Typed by hand: COM10, a name Windows reaches only through \\.\COM10.
xdotool key ctrl+a
xdotool type --delay 20 "COM10"
xdotool key Tab Tab space
sleep 1
# That meter is Sku 10, Adr 10: the identifier fields are typed too.
xdotool key Tab ctrl+a
xdotool type --delay 20 "10"
xdotool key Tab ctrl+a
xdotool type --delay 20 "10"
xdotool key Tab Tab
answers() { cat "$home"/logs/*.log 2>/dev/null | grep -cF -- "Ответ сервиса $1:" || true; }
for service in 0 1 2 11 99 100 101 252; do
  before=$(answers "$service")
  xdotool key Tab space
  wait_for 15 bash -c "[ \$(cat '$home'/logs/*.log | grep -cF -- 'Ответ сервиса $service:') -gt $before ]" ||
    fail "no reply to service $service"
done
log_has "Идентифицировано устройство: Sku=10, Adr=10" || fail "COM10 did not reach its meter"
pass "typed COM10, connected, eight services answered"
sleep 1
[ -n "$screenshot" ] && import -window root "$screenshot"

close_app "$app" || fail "window closed but the program still runs"
status=0
wait "$app" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
pass "closed with the window's close control, exit status 0"

logfile=$(ls "$home"/logs/*.log | head -n 1)
[ "$(head -c 3 "$logfile" | od -An -tx1)" = " ef bb bf" ] && fail "the log starts with a byte-order mark"
iconv -f UTF-8 -t UTF-8 "$logfile" >/dev/null || fail "the log is not UTF-8"
lines=$(wc -l <"$logfile")
crlf=$(grep -c $'\r$' "$logfile" || true)
[ "$lines" -gt 0 ] && [ "$lines" -eq "$crlf" ] || fail "not every line ends in CRLF ($crlf of $lines)"
log=$(tr -d '\r' <"$logfile")
expect_entry() { grep -qE -- "^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\] $1\$" <<<"$log" || fail "log lacks the entry: $1"; }
grep -qE '^ОС: Windows ' <<<"$log" || fail "log lacks the line ОС: Windows ..."
expect_entry 'Лог-файл создан: logs\\tarvemo_qvt_[0-9]{8}_[0-9]{6}\.log'
for service in 0 1 2 11 99 100 101 252; do
  grep -qxF -- "--- Отправка запроса сервиса $service ---" <<<"$log" || fail "no header of service $service"
done
expect_entry "PC -> ZV: 0A 0A 01 01 64 7A"
expect_entry "  Идентифицировано устройство: Sku=10, Adr=10"
expect_entry "  Идентифицировано устройство: Sku=1, Adr=1"
expect_entry "  Версия ПО: .+"
expect_entry "  Сброс объема выполнен"
expect_entry "    Расход: [0-9]+\.[0-9] л/час"
expect_entry "    Суммарный: -?[0-9]+\.[0-9]{2} л"
expect_entry "    Температура: [0-9]+ °C"
expect_entry "  CW2: 0x[0-9A-F]{2}"
if grep -qE "таймаут|Ошибка" <<<"$log"; then fail "failure lines in the log"; fi
pass "log: CRLF, UTF-8 without BOM, ОС: line, backslash path, every service decoded, no time-out"

# The installed qvt-poll, a console program, against the same meter.
(cd "$install_dir" && "$wine" qvt-poll.exe --port COM10 --sku 10 --adr 10 --service 0,100 --count 2 --interval 0 \
  --format csv </dev/null >"$work/poll.out" 2>"$work/poll.err") ||
  fail "the installed qvt-poll failed: $(head -c 300 "$work/poll.err")"
[ "$(grep -c ',ok,' "$work/poll.out")" -eq 4 ] || fail "qvt-poll: not four ok records: $(cat "$work/poll.out")"
pass "the installed qvt-poll polled COM10: four records, all ok"

# --- The stand window, started as the Start menu starts it: four meters, one point, printed
# Its own entry starts it, with every library it loads (print support among them) in the
# installed folder. The operator's last choices are in its settings (%APPDATA%): the port COM5,
# the addresses 1-5, the plan, the station and the operator. From the keyboard: the scan (Alt+D
# to the addresses, Tab to "Найти счётчики"), five meters found, the fifth made the reference,
# four serials from the "scanner" (the last Enter lands on Start), Start; the valve opened and
# closed through the window's banner (Enter); four tiles ГОДЕН, a certificate of each meter and
# the run in the user's database; each certificate printed from its tile through Windows' print
# dialog (Enter prints on the default printer); closed with its close control, exit status 0.
# (Russian Alt letters are not pressed: xdotool rebinds a spare key for each, and wine takes
# the first such binding but not the next.)
printf '%s\r\n' 'name = "одна точка"' 'method = "standing"' 'mpe_percent = 2' \
  'reference_uncertainty_percent = 0.1' '[[point]]' 'flow_l_h = 36000' 'volume_l = 20' \
  >"$work/plan.toml"
mkdir -p "$home/AppData/Roaming/tarvemo-qvt-stream"
printf '%s\r\n' '[setup]' 'port=COM5' 'sku=1' 'adr=1-5' "plan=Z:$work/plan.toml" 'station=stand-w' \
  'operator=Petrova' >"$home/AppData/Roaming/tarvemo-qvt-stream/tarvemo-qvt-stand.ini"
"$wine" start /wait 'C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Tarvemo QVT Stand.lnk' \
  </dev/null >"$work/run-stand.out" 2>"$work/run-stand.err" &
app=$!
pids+=($app)
stand_shown() { [ -n "$(xdotool search --onlyvisible --name '^Tarvemo QVT Stand' 2>/dev/null)" ]; }
wait_for 60 stand_shown || fail "the stand window's Start-menu entry shows no stand window"
window=$(xdotool search --onlyvisible --name '^Tarvemo QVT Stand' | head -n 1)
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
sleep 1
# How many pixels of the screen have exactly this colour.
pixels() {
  import -window root miff:- |
    convert - -fill black +opaque "$1" -fill white -opaque "$1" -format '%[fx:round(mean*w*h)]' info:
}
banner_shown() { [ "$(pixels '#FFEC99')" -gt 2000 ]; }  # the banner's yellow
banner_gone() { [ "$(pixels '#FFEC99')" -eq 0 ]; }
set_flow() { echo "$1" >"$work/flow.new" && mv "$work/flow.new" "$work/flow"; }
xdotool key alt+d
sleep 0.3
xdotool key Tab space
wait_for 30 bash -c "[ \$(grep -c 'PC -> ZV' '$work/sim-bench.err') -ge 5 ]" ||
  fail "the stand window's scan asked no five addresses on COM5"
sleep 2
# The scan leaves the focus in the first serial. Tab along the serials to the reference
# buttons, down to the fifth meter's, Space; back along the four "Убрать" buttons and the
# four serials to the first (the reference's serial is disabled).
xdotool key Tab Tab Tab Tab Tab Down Down Down Down space
for _ in 1 2 3 4 5 6 7 8; do xdotool key shift+Tab; done
serials=(SN-PLUS SN-MINUS SN-HIGH SN-LOW)
for serial in "${serials[@]}"; do
  xdotool type --delay 20 "$serial"
  xdotool key Return
done
sleep 0.5
[ -n "$screenshot" ] && import -window root "${screenshot%.png}-stand-setup.png"
xdotool key Return
answered=0
for flow in 36000 0; do
  wait_for 90 banner_shown || fail "the stand window asked for no valve after $answered answers"
  set_flow "$flow"
  xdotool key Return
  wait_for 20 banner_gone || fail "Enter did not answer the stand window's banner"
  answered=$((answered + 1))
done
stand_ended() {
  appdata=$(find "$home" -path '*tarvemo-qvt-stream/results.sqlite' 2>/dev/null | head -n 1)
  [ -n "$appdata" ] &&
    [ "$(sqlite3 -readonly "$appdata" "SELECT status FROM run" 2>/dev/null)" = finished ] &&
    [ "$(find "$home" -name 'SN-*.html' 2>/dev/null | wc -l)" -eq 4 ]
}
wait_for 90 stand_ended || fail "the stand window's run did not end with four certificates"
sleep 1
[ -n "$screenshot" ] && import -window root "${screenshot%.png}-stand.png"
[ "$(pixels '#00803C')" -gt 40000 ] || fail "the stand window's tiles do not show ГОДЕН"
stored=$(sqlite3 -readonly -separator '|' "$appdata" \
  "SELECT m.serial, m.port, p.error_percent, p.uncertainty_percent, p.verdict FROM meter m
   JOIN point_result p USING (run_id, meter_no) ORDER BY m.meter_no")
awk -F'|' 'BEGIN { split("SN-PLUS SN-MINUS SN-HIGH SN-LOW", s, " ")
                   t[1] = 0.8; t[2] = -1.7; t[3] = 1.2; t[4] = -0.4 }
           { d = $3 - t[NR]; if (d < 0) d = -d
             if ($1 != s[NR] || $2 != "COM5" || d > $4 || $5 != "pass") bad = 1 }
           END { exit bad || NR != 4 }' <<<"$stored" ||
  fail "the stand window stored: $stored"
pass "the stand window from its Start-menu entry: COM5 scanned, four meters verified at one point, all ГОДЕН within U, certificates written"

# Printed: from "Новая поверка", which has the focus at the end, Tab to the first tile's
# "Открыть сертификат", Tab to its "Печать", Space; the print dialog, Enter. The next
# tile's "Печать" is two Tabs on.
if [ -n "$printing" ]; then
  printed() { [ "$(find "$work/cups/printed" -name 'job-*.prn' | wc -l)" -ge "$1" ]; }
  n=0
  for serial in "${serials[@]}"; do
    xdotool key Tab Tab space
    n=$((n + 1))
    wait_for 30 bash -c "xdotool search --onlyvisible --name '^Print\$' >/dev/null 2>&1" ||
      fail "no print dialog for the certificate of $serial"
    sleep 0.5
    xdotool key Return
    wait_for 60 printed "$n" || fail "the certificate of $serial did not reach the print queue"
    wait_for 10 bash -c "! xdotool search --onlyvisible --name '^Print\$' >/dev/null 2>&1" ||
      fail "the print dialog stayed open"
    sleep 0.5
  done
  # Each job: wine's PostScript of one A4 page titled after the certificate's file, whose
  # text (read back by Ghostscript) names its meter, its verdict and its run.
  run_id=$(sqlite3 -readonly "$appdata" "SELECT run_id FROM run")
  for serial in "${serials[@]}"; do
    job=$(grep -l -a "^%%Title: ${serial}_" "$work/cups/printed"/job-*.prn | head -n 1) ||
      fail "no print job of the certificate of $serial"
    grep -q -a '^%%Pages: [1-9]' "$job" || fail "the job of $serial has no pages"
    # A font's ligature ("ff" as one glyph) may come back as its own character.
    text=$(gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=txtwrite -sOutputFile=- "$job" 2>/dev/null |
      sed 's/\xEF\xAC\x80/ff/g; s/\xEF\xAC\x81/fi/g; s/\xEF\xAC\x82/fl/g')
    for want in "Заводской номер $serial" "ГОДЕН: счётчик прошёл поверку" "COM5"; do
      grep -qF -- "$want" <<<"$text" || fail "the printed certificate of $serial lacks: $want"
    done
    # A narrow cell may break the run's number after one of its hyphens.
    tr '\n' ' ' <<<"$text" | sed 's/- */-/g' | grep -qF -- "$run_id" ||
      fail "the printed certificate of $serial lacks its run $run_id"

  done
  [ -n "$screenshot" ] && gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=png16m -r60 \
    -sOutputFile="${screenshot%.png}-printed.png" "$job" >/dev/null 2>&1
  pass "the four certificates printed from their tiles through Windows' print dialog: one A4 page each, with the meter, its verdict and the run"
else
  echo "SKIPPED: printing under wine ($printing_why)."
fi

# `start /wait` may come back before the program it started has ended: the program itself is
# followed, as the process of this prefix whose command is the installed stand window.
stand_pid() {
  local p
  for p in $(pgrep -f 'tarvemo-qvt-stand\.exe' || true); do
    if tr '\0' '\n' </proc/"$p"/environ 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      echo "$p"
      return 0
    fi
  done
  return 1
}
stand=$(stand_pid) || fail "no stand window process in this prefix"
close_app "$stand" '^Tarvemo QVT Stand' || fail "the stand window did not end when closed"
status=0
wait "$app" || status=$?
[ "$status" -eq 0 ] || fail "the stand window's Start-menu start ended with status $status"
pass "the stand window closed with its close control, exit status 0"

# --- The portable folder, from a path with Cyrillic letters and blanks -----------------
portable="$home/Рабочий стол/Сервис счётчика"
mkdir -p "$portable"
(cd "$portable" && unzip -q "$zip")
folder=$(cd "$portable" && ls -d tarvemo-qvt-stream-*-win64)
# The two windows, qvt-poll and qvt-verify, the Qt libraries and plugins they load, the
# compiler's run-time DLLs, the licence and the notices, and nothing else.
contents=$(unzip -Z1 "$zip" | grep -vE '/$' | sed "s|^$folder/||" | LC_ALL=C sort | tr '\n' ' ')
expected="LICENSE.txt QT-COPYRIGHT.txt Qt6Core.dll Qt6Gui.dll Qt6PrintSupport.dll Qt6Widgets.dll THIRD-PARTY-NOTICES.txt libgcc_s_seh-1.dll libstdc++-6.dll libwinpthread-1.dll platforms/qwindows.dll qvt-poll.exe qvt-verify.exe styles/qwindowsvistastyle.dll tarvemo-qvt-stand.exe tarvemo-qvt-stream.exe "
[ "$contents" = "$expected" ] || fail "the portable folder holds: $contents"
(cd "$portable/$folder" && "$wine" tarvemo-qvt-stream.exe </dev/null >"$work/run2.out" 2>"$work/run2.err") &
app=$!
pids+=($app)
wait_for 60 bash -c "ls '$portable/$folder'/logs/*.log >/dev/null 2>&1" || fail "the portable program made no log"
window=$(xdotool search --sync --onlyvisible --name '^Tarvemo QVT Stream$' | head -n 1)
[ -n "$window" ] || fail "the portable program shows no window"
sleep 1
close_app "$app" || fail "the portable program did not end"
status=0
wait "$app" || status=$?
[ "$status" -eq 0 ] || fail "the portable program's exit status $status"
grep -q '^Запуск на Windows 10' "$work/run2.out" || fail "no console line 'Запуск на Windows ...' (got: $(head -c 200 "$work/run2.out"))"
grep -q '^Qt 6' "$work/run2.out" || fail "no console line naming Qt"
pass "portable folder started from a Cyrillic path with blanks; two console lines on its output"

# --- Uninstalled, silently ---------------------------------------------------------------
"$wine" "$install_dir/Uninstall.exe" /S </dev/null >"$work/uninstall.out" 2>&1 ||
  fail "the silent uninstall failed"
"$wineserver" -w
# The uninstaller copies itself away and runs from there: wait for it to finish its work.
wait_for 60 bash -c "[ ! -e '$install_dir' ] && [ ! -e '$shortcut' ] && [ ! -e '$stand_shortcut' ]" ||
  fail "after uninstalling, left: $(ls -A "$install_dir" 2>/dev/null | tr '\n' ' ') $([ -e "$shortcut" ] && echo "$shortcut") $([ -e "$stand_shortcut" ] && echo "$stand_shortcut")"
"$wine" reg.exe query "$uninstall_key" </dev/null >/dev/null 2>&1 && fail "the uninstall key is still there"
[ -d "$start_menu" ] || fail "the uninstaller removed the Start menu's programs folder"
[ -d "$home/logs" ] || fail "the uninstaller removed the user's logs"
pass "uninstalled with /S: program folder, both Start-menu entries and Apps entry gone, the user's logs kept"

echo "windows-window: $passed passed, 0 failed"
