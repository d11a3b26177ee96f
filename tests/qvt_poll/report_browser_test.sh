#!/usr/bin/env bash
# The test stand's report in a real browser. qvt-poll polls three meters of one meter-sim and
# one meter of another (that one with faults), judges them against limits and writes its
# report; headless Chromium then opens the page with every network request refused. The page
# must log nothing to the console (a blocked fetch, a script or a broken image would), show
# what it promises, print on A4 with each device on pages of its own, and leave a screenshot.
#   report_browser_test.sh QVT_POLL METER_SIM [KEEP_DIR]
# With KEEP_DIR the report, its screenshot and its print are left there.
set -euo pipefail
poll=$(realpath "$1") sim=$(realpath "$2") keep=${3:+$(realpath -m "$3")}

browser=$(command -v chromium || true)
if [ -z "$browser" ]; then
  echo "SKIP: chromium is not installed, so the report is not opened in a browser." >&2
  echo "      scripts/deps.sh installs it (Debian's package 'chromium')." >&2
  exit 77
fi

work=$(mktemp -d /tmp/qvt-report-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

cd "$work"
"$sim" --link "$work/ttyLINE" --meters 1:1,1:2,1:3 >sim1.out 2>sim1.err &
pids+=($!)
"$sim" --link "$work/ttyBENCH" --sku 2 --adr 1 --faults 0.3 --seed 7 >sim2.out 2>sim2.err &
pids+=($!)
wait_for 10 test -L "$work/ttyLINE" || fail "meter-sim did not start"
wait_for 10 test -L "$work/ttyBENCH" || fail "meter-sim did not start"

status=0
"$poll" --device "$work/ttyLINE@1:1" --device "$work/ttyLINE@1:2" --device "$work/ttyLINE@1:3" \
        --device "$work/ttyBENCH@2:1" --service 1,99,100,101 --count 8 --interval 0 \
        --expect flow_l_h=1200..1300 --expect temperature_c=15..30 \
        --expect software_version=217.00.3.14 --min-ok 90 \
        --format csv --output run.csv --summary summary.json --report report.html --lang en \
        2>poll.err || status=$?
[ "$status" = 1 ] || fail "qvt-poll ended with $status, not 1 (a device fails its limits)"
[ -s report.html ] || fail "no report"

profile=$(mktemp -d "$work/profile-XXXXXX")
chrome() {
  timeout 120 "$browser" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --proxy-server=127.0.0.1:9 --host-resolver-rules="MAP * ~NOTFOUND" \
    --enable-logging=stderr --v=0 "$@"
}

chrome --dump-dom "file://$work/report.html" >dom.html 2>dom.err || fail "chromium failed: $(tail -3 dom.err)"
if grep -q ':CONSOLE' dom.err; then
  grep ':CONSOLE' dom.err >&2
  fail "the page logged to the console"
fi
for text in 'Test stand report' 'FAIL: 2 of 4 devices' "ttyLINE 1:3: " 'flow_l_h: 8 of 8 samples outside 1200..1300' \
            "ttyBENCH 2:1: " 'below the minimum 90%' 'data:image/svg+xml;base64,'; do
  grep -qF -- "$text" dom.html || fail "the page as the browser read it lacks '$text'"
done
[ "$(grep -o '<section class="device">' dom.html | wc -l)" = 4 ] || fail "not one section per device"

chrome --screenshot="$work/report.png" --window-size=900,2600 --hide-scrollbars \
  "file://$work/report.html" >shot.out 2>shot.err || fail "no screenshot: $(tail -3 shot.err)"
! grep -q ':CONSOLE' shot.err || fail "the page logged to the console: $(grep ':CONSOLE' shot.err)"
[ "$(stat -c %s report.png)" -gt 20000 ] || fail "the screenshot is nearly empty"

chrome --print-to-pdf="$work/report.pdf" --no-pdf-header-footer \
  "file://$work/report.html" >pdf.out 2>pdf.err || fail "no print: $(tail -3 pdf.err)"
# A4 is 595 x 842 points; the run's page and each device's section start a page.
grep -aqE '/MediaBox \[0 0 59[45](\.[0-9]+)? 84[12](\.[0-9]+)?\]' report.pdf \
  || fail "the print is not A4: $(grep -ao '/MediaBox \[[^]]*\]' report.pdf | head -1)"
pages=$(grep -ac '/Type /Page$\|/Type /Page[^s]' report.pdf || true)
[ "$pages" -ge 5 ] || fail "the print has $pages pages, fewer than the run's and one per device"

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  cp report.html report.png report.pdf "$keep/"
fi
echo "PASS: the report opens in $("$browser" --version 2>/dev/null | head -1) with no console message," \
     "prints on $pages A4 pages"
