#!/usr/bin/env bash
# A meter's verification certificate in a real browser. certificate_sample writes the
# certificates of a three-point verification (two meters, English and Russian); headless
# Chromium opens each with every network request refused. A page must log nothing to the
# console (a script that ran, a blocked fetch would), show what it promises with the
# operator's hostile markup as text, print on exactly one A4 page, and leave a screenshot.
#   certificate_browser_test.sh CERTIFICATE_SAMPLE [KEEP_DIR]
# With KEEP_DIR the certificates, their screenshots and prints are left there.
set -euo pipefail
sample=$(realpath "$1") keep=${2:+$(realpath -m "$2")}

browser=$(command -v chromium || true)
if [ -z "$browser" ]; then
  echo "SKIP: chromium is not installed, so the certificate is not opened in a browser." >&2
  echo "      scripts/deps.sh installs it (Debian's package 'chromium')." >&2
  exit 77
fi

work=$(mktemp -d /tmp/qvt-certificate-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir "$work/out"
"$sample" "$work/out" >"$work/files" || fail "certificate_sample failed"
[ "$(wc -l <"$work/files")" = 4 ] || fail "not four certificates: $(cat "$work/files")"

profile=$(mktemp -d "$work/profile-XXXXXX")
chrome() {
  timeout 120 "$browser" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --proxy-server=127.0.0.1:9 --host-resolver-rules="MAP * ~NOTFOUND" \
    --enable-logging=stderr --v=0 "$@"
}

n=0
while IFS= read -r page; do
  n=$((n + 1))
  name=$(basename "$page" .html)
  rm -f "$work/$name.png" "$work/$name.pdf"
  case "$name" in
    SN_7781_B~????????_????-??-??_??-??-??[+-]????|SN-7782_????-??-??_??-??-??[+-]????) ;;
    *) fail "unexpected file name $name" ;;
  esac
  if grep -q 'lang="ru"' "$page"; then
    texts=('Протокол поверки счётчика' 'Кривая погрешности' 'Поверитель' 'b3-000117'
           "I. Petrova &lt;script&gt;console.log('injected')&lt;/script&gt;")
  else
    texts=('Meter verification certificate' 'Error curve' 'Verified by' 'b3-000117'
           "I. Petrova &lt;script&gt;console.log('injected')&lt;/script&gt;")
  fi
  case "$name" in
    SN_7781*) texts+=('class="verdict fail"' 'data-verdict="fail"') ;;
    *) texts+=('class="verdict pass"') ;;
  esac

  chrome --dump-dom "file://$page" >"$work/dom.html" 2>"$work/dom.err" \
    || fail "chromium failed on $name: $(tail -3 "$work/dom.err")"
  if grep -q ':CONSOLE' "$work/dom.err"; then
    grep ':CONSOLE' "$work/dom.err" >&2
    fail "$name logged to the console"
  fi
  for text in "${texts[@]}"; do
    grep -qF -- "$text" "$work/dom.html" || fail "$name as the browser read it lacks '$text'"
  done
  [ "$(grep -o '<g class="point"' "$work/dom.html" | wc -l)" -ge 2 ] || fail "$name: no points on the curve"
  [ "$(grep -o '<rect class="mpe-band"' "$work/dom.html" | wc -l)" = 3 ] || fail "$name: no MPE band"

  # 794 x 1123 is A4 at 96 dpi.
  chrome --screenshot="$work/$name.png" --window-size=794,1123 --hide-scrollbars \
    "file://$page" >"$work/shot.out" 2>"$work/shot.err" || fail "no screenshot: $(tail -3 "$work/shot.err")"
  ! grep -q ':CONSOLE' "$work/shot.err" || fail "$name logged to the console"
  [ "$(stat -c %s "$work/$name.png")" -gt 20000 ] || fail "the screenshot of $name is nearly empty"

  chrome --print-to-pdf="$work/$name.pdf" --no-pdf-header-footer \
    "file://$page" >"$work/pdf.out" 2>"$work/pdf.err" || fail "no print: $(tail -3 "$work/pdf.err")"
  # A4 is 595 x 842 points.
  grep -aqE '/MediaBox \[0 0 59[45](\.[0-9]+)? 84[12](\.[0-9]+)?\]' "$work/$name.pdf" \
    || fail "the print of $name is not A4: $(grep -ao '/MediaBox \[[^]]*\]' "$work/$name.pdf" | head -1)"
  pages=$(grep -ac '/Type /Page$\|/Type /Page[^s]' "$work/$name.pdf" || true)
  [ "$pages" = 1 ] || fail "$name prints on $pages pages, not one"
  if [ -n "$keep" ]; then
    mkdir -p "$keep"
    lang=$(basename "$(dirname "$page")")
    mkdir -p "$keep/$lang"
    cp "$page" "$work/$name.png" "$work/$name.pdf" "$keep/$lang/"
  fi
done <"$work/files"

echo "PASS: $n certificates open in $("$browser" --version 2>/dev/null | head -1) with no console" \
     "message, each prints on one A4 page"
