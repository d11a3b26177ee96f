#!/usr/bin/env bash
# qvt-verify against meter-sim's bench line: three meters in series on one terminal, two with
# errors of +0.8 % and -1.7 %, the third the reference; the valve a script that writes the
# flow file meter-sim follows.
#   bench_line_test.sh QVT_VERIFY METER_SIM
# Checks: a standing and a flying run find each error within its U, store it, and end with the
# right status; --history shows the runs; a kill (SIGKILL) during a point leaves whole points
# only, --history shows the run aborted at once and the next start marks it so in the file;
# Ctrl+C (SIGINT) ends with 130, the run aborted and nothing of the point it broke off stored;
# a valve command that hangs ends the run without result when it outlasts the plan's limit, and
# within 5 s of a Ctrl+C, with everything it started ended and the operator told when the
# valve may still be open;
# --db: a missing folder refused and the default one made, a password or another scheme
# refused without being shown or made a file.
set -uo pipefail
verify=$1 sim=$2
dir="$(mktemp -d)"
sim_pid=""
cleanup() {
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cat >"$dir/valve" <<VALVE
#!/bin/sh
case "\$1" in
  open) echo "\$2" >"$dir/flow.new" && mv "$dir/flow.new" "$dir/flow" ;;
  close) echo 0 >"$dir/flow.new" && mv "$dir/flow.new" "$dir/flow" ;;
  *) exit 2 ;;
esac
echo "\$*" >>"$dir/valve.log"
VALVE
chmod +x "$dir/valve"
echo 0 >"$dir/flow"

"$sim" --link "$dir/tty" --meters 1:1,1:2,1:3 --series --flow-file "$dir/flow" \
  --error 1:1=0:0.8 --error 1:2=0:-1.7 >"$dir/sim.out" 2>"$dir/sim.err" &
sim_pid=$!
for _ in $(seq 100); do [ -e "$dir/tty" ] && break; sleep 0.05; done
[ -e "$dir/tty" ] || { echo "FAIL: meter-sim made no terminal: $(cat "$dir/sim.err")"; exit 1; }

# plan NAME METHOD MPE POINTS...: POINTS as FLOW:VOLUME
plan() {
  local file="$dir/$1.toml" method=$2 mpe=$3
  shift 3
  printf 'name = "%s"\nmethod = "%s"\nmpe_percent = %s\nreference_uncertainty_percent = 0.1\n' \
    "$file" "$method" "$mpe" >"$file"
  for p in "$@"; do
    printf '[[point]]\nflow_l_h = %s\nvolume_l = %s\n' "${p%%:*}" "${p##*:}" >>"$file"
  done
  echo "$file"
}

db="$dir/results.sqlite"
common=(--device "$dir/tty@1:1=SN-PLUS" --device "$dir/tty@1:2=SN-MINUS" --reference "$dir/tty@1:3"
        --valve "$dir/valve" --db "$db" --station bench-1 --operator tester)

# Every point's E of a meter within its U of the truth: "  point ...: E = +0.81 %, U = 0.11 %".
check_errors() {
  local out=$1 serial=$2 truth=$3 what=$4
  local lines
  lines="$(awk -v s="meter $serial " '/^meter /{on = index($0, s) == 1} on && /^  point .*: E = /' "$out")"
  [ -n "$lines" ] || { fail "$what: no error figure for $serial"; return; }
  while IFS= read -r line; do
    local e u
    e="$(sed -E 's/.*: E = ([-+0-9.]+) %.*/\1/' <<<"$line")"
    u="$(sed -E 's/.*U = ([0-9.]+) %.*/\1/' <<<"$line")"
    awk -v e="$e" -v u="$u" -v t="$truth" 'BEGIN { d = e - t; if (d < 0) d = -d; exit !(d <= u) }' ||
      fail "$what: $serial: E = $e % is not within U = $u % of $truth %: $line"
  done <<<"$lines"
  echo "$what: $serial: $(wc -l <<<"$lines") points within U of $truth %"
}

# The volumes are large enough for the registers' 0.01 L steps to leave E within 0.1 % of the
# truth (standing: the line stopped at every reading; flying: a flow time of 6 s), so that
# every figure lies within its U and each verdict is certain.
# Standing: both within a 2 % MPE, so every meter passes: 0. A certificate for each.
"$verify" --plan "$(plan standing standing 2 36000:20 18000:10)" "${common[@]}" \
  --certificates "$dir/certificates" --lang ru >"$dir/standing.out" 2>"$dir/standing.err" </dev/null
status=$?
[ "$status" -eq 0 ] || fail "standing run: exit status $status, expected 0: $(cat "$dir/standing.err")"
check_errors "$dir/standing.out" SN-PLUS 0.8 standing
check_errors "$dir/standing.out" SN-MINUS -1.7 standing
[ "$(grep -c '^open' "$dir/valve.log")" -eq 2 ] || fail "standing run: the valve was not opened twice"
[ "$(tail -n 1 "$dir/valve.log")" = close ] || fail "standing run: the valve was left open"
for serial in SN-PLUS SN-MINUS; do
  page="$(ls "$dir/certificates/$serial"_*.html 2>/dev/null | head -n 1)"
  if [ -z "$page" ]; then
    fail "standing run: no certificate of $serial: $(ls "$dir/certificates" 2>&1)"
  else
    grep -q "$serial" "$page" && grep -q 'lang="ru"' "$page" ||
      fail "standing run: the certificate $page does not name $serial in Russian"
    grep -q "certificate of $serial: $page" "$dir/standing.err" || fail "standing run: the certificate's path was not said"
  fi
done

# Flying, a 1.2 % MPE: the -1.7 % meter fails: 1.
"$verify" --plan "$(plan flying flying 1.2 12000:20)" "${common[@]}" \
  >"$dir/flying.out" 2>"$dir/flying.err" </dev/null
status=$?
[ "$status" -eq 1 ] || fail "flying run: exit status $status, expected 1: $(cat "$dir/flying.err")"
check_errors "$dir/flying.out" SN-PLUS 0.8 flying
check_errors "$dir/flying.out" SN-MINUS -1.7 flying
grep -q "verdict: FAIL" "$dir/flying.out" || fail "flying run: the -1.7 % meter did not fail"

# The history of each meter: both runs, finished, with each point's E and U.
"$verify" --history SN-MINUS --db "$db" >"$dir/history.out" 2>&1 || fail "--history: $(cat "$dir/history.out")"
[ "$(grep -c ': finished$' "$dir/history.out")" -eq 2 ] || fail "--history does not show both runs finished"
[ "$(grep -c '^  point .*E = -1\.[0-9]* %, U = ' "$dir/history.out")" -eq 3 ] || fail "--history does not show the three points: $(cat "$dir/history.out")"
grep -q "station bench-1, operator tester" "$dir/history.out" || fail "--history: no station or operator"
grep -q "verdict: FAIL" "$dir/history.out" || fail "--history: the failed verdict is missing"
"$verify" --history NO-SUCH --db "$db" | grep -q "no run of meter NO-SUCH" || fail "--history of an unknown meter"

# A run that is killed (SIGKILL) while its second point's volume passes: the first point
# whole, nothing of the second; --history shows it aborted at once (nothing holds the store),
# and the next start marks it aborted in the file.
waits_for() {  # waits_for FILE TEXT: until the text is in the file (10 s)
  for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}
"$verify" --plan "$(plan killed standing 2 3600:2 3600:20)" "${common[@]}" --device "$dir/tty@9:9=UNUSED" \
  >/dev/null 2>"$dir/usage.err" </dev/null
[ $? -eq 2 ] || fail "a meter that does not answer at the start: expected exit status 2"
: >"$dir/valve.log"
"$verify" --plan "$dir/killed.toml" "${common[@]/SN-PLUS/SN-KILLED}" \
  >/dev/null 2>"$dir/killed.err" </dev/null &
pid=$!
if waits_for "$dir/killed.err" "point 2 of 2 .*of 20 L"; then
  sleep 0.5
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null
  "$verify" --history SN-KILLED --db "$db" >"$dir/killed.history" 2>&1
  grep -q ": aborted (" "$dir/killed.history" || fail "killed run: not shown aborted at once: $(cat "$dir/killed.history")"
  [ "$(grep -c '^  point 1/1' "$dir/killed.history")" -eq 1 ] || fail "killed run: point 1 not stored whole"
  ! grep -q '^  point 2/' "$dir/killed.history" || fail "killed run: a result of the unfinished point was stored"
  "$dir/valve" close
  # The next start (a history reads only; a run opens the store to write).
  "$verify" --plan "$dir/standing.toml" "${common[@]}" >/dev/null 2>"$dir/next.err" </dev/null
  grep -q "1 run left open in .* marked aborted" "$dir/next.err" || fail "the next start did not mark the run aborted"
  "$verify" --history SN-KILLED --db "$db" >"$dir/killed.history" 2>&1
  grep -q ": aborted (" "$dir/killed.history" || fail "killed run: not aborted after the next start: $(cat "$dir/killed.history")"
  echo "killed run: $(grep -c '^  point' "$dir/killed.history") whole point kept, the run aborted at the next start"
else
  kill -KILL "$pid" 2>/dev/null
  fail "killed run: never reached the second point: $(cat "$dir/killed.err")"
fi

# Ctrl+C during the second point: 130, the run aborted, nothing of the second point.
"$verify" --plan "$dir/killed.toml" "${common[@]/SN-PLUS/SN-STOPPED}" \
  >/dev/null 2>"$dir/stopped.err" </dev/null &
pid=$!
if waits_for "$dir/stopped.err" "point 2 of 2 .*of 20 L"; then
  kill -INT "$pid"
  wait "$pid"
  status=$?
  [ "$status" -eq 130 ] || fail "Ctrl+C: exit status $status, expected 130"
  "$verify" --history SN-STOPPED --db "$db" >"$dir/stopped.history" 2>&1
  grep -q ": aborted (stopped" "$dir/stopped.history" || fail "Ctrl+C: the run is not aborted: $(cat "$dir/stopped.history")"
  ! grep -q '^  point 2/' "$dir/stopped.history" || fail "Ctrl+C: a result of the unfinished point was stored"
  [ "$(tail -n 1 "$dir/valve.log")" = close ] || fail "Ctrl+C: the valve was left open"
else
  kill -KILL "$pid" 2>/dev/null
  fail "Ctrl+C: never reached the second point"
fi

# A valve that hangs: for the actions named in $dir/hang it notes "ACTION PID PGID CHILD",
# starts a sleep of its own and sleeps for ever, deaf to SIGTERM as a valve program finishing
# its relay's sequence may be (so only SIGKILL ends its group); any other action it leaves to
# the valve above.
cat >"$dir/hang-valve" <<VALVE
#!/bin/sh
if grep -qw -- "\$1" "$dir/hang"; then
  trap '' TERM
  sleep 1000 &
  echo "\$1 \$\$ \$(ps -o pgid= -p \$\$ | tr -d ' ') \$!" >>"$dir/hang.pids"
  exec sleep infinity
fi
exec "$dir/valve" "\$@"
VALVE
chmod +x "$dir/hang-valve"
hung() {  # hung SERIAL SERIAL: the meters 1:1 and 1:2, the reference 1:3, the hanging valve
  hung_args=(--device "$dir/tty@1:1=$1" --device "$dir/tty@1:2=$2" --reference "$dir/tty@1:3"
             --valve "$dir/hang-valve" --db "$db")
}
now() { echo "$EPOCHREALTIME"; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
# The valve's processes still there a moment (2 s) after qvt-verify ended: every one it noted
# and every member of its groups, a zombie counting as gone (init has yet to reap it); those
# found are then killed, so that none outlives the test. Each invocation must have led a
# group of its own, or ending the group would end qvt-verify's.
valve_left() {
  local action pid pgid child left
  while read -r action pid pgid child; do
    [ "$pgid" = "$pid" ] || echo "the valve's $action ran in group $pgid, not one of its own"
  done <"$dir/hang.pids"
  for _ in $(seq 40); do
    left="$(ps -e -o pid=,pgid=,stat=,args= | awk -v noted="$(awk '{ print $2, $4 }' "$dir/hang.pids")" '
      BEGIN { n = split(noted, p, " "); for (i = 1; i <= n; i++) mine[p[i]] = 1 }
      ($1 in mine || $2 in mine) && $3 !~ /^Z/')"
    [ -z "$left" ] && return 0
    sleep 0.05
  done
  echo "$left"
  kill -KILL $(awk '{ print $1 }' <<<"$left") 2>/dev/null
}

# The valve's close hangs, with a limit of 2 s: the run ends without result (3) a few seconds
# later (the limit, one more close of 3 s, the groups ended), nobody told a meter failed, the
# operator told to close the valve by hand, and nothing of the valve left running.
echo close >"$dir/hang"
: >"$dir/hang.pids"
printf 'name = "hung"\nmpe_percent = 2\nreference_uncertainty_percent = 0.1\nvalve_timeout_s = 2\n[[point]]\nflow_l_h = 3600\nvolume_l = 2\n' \
  >"$dir/hung.toml"
hung SN-HUNG-A SN-HUNG-B
"$verify" --plan "$dir/hung.toml" "${hung_args[@]}" >"$dir/hung.out" 2>"$dir/hung.err" </dev/null &
pid=$!
if waits_for "$dir/hang.pids" "^close "; then
  hung_at="$(now)"
  wait "$pid"
  status=$?
  took="$(since "$hung_at")"
  [ "$status" -eq 3 ] || fail "valve hangs on close: exit status $status, expected 3: $(cat "$dir/hung.err")"
  awk -v t="$took" 'BEGIN { exit !(t <= 10) }' || fail "valve hangs on close: ended $took s after the close began"
  [ "$(grep -c '^  verdict: NO RESULT$' "$dir/hung.out")" -eq 2 ] ||
    fail "valve hangs on close: not NO RESULT for both meters: $(cat "$dir/hung.out")"
  ! grep -q "FAIL" "$dir/hung.out" "$dir/hung.err" || fail "valve hangs on close: a failure was said"
  grep -q "valve close' did not finish within 2 s" "$dir/hung.err" ||
    fail "valve hangs on close: the time-out not said: $(cat "$dir/hung.err")"
  grep -q "the valve may still be open: close it by hand" "$dir/hung.err" ||
    fail "valve hangs on close: not told to close the valve by hand"
  [ "$(grep -c '^close ' "$dir/hang.pids")" -eq 2 ] || fail "valve hangs on close: close not tried once more: $(cat "$dir/hang.pids")"
  left="$(valve_left)"
  [ -z "$left" ] || fail "valve hangs on close: left running: $left"
  "$verify" --history SN-HUNG-A --db "$db" >"$dir/hung.history" 2>&1
  grep -q ": aborted (the valve command '.*close' did not finish within 2 s" "$dir/hung.history" ||
    fail "valve hangs on close: the run not aborted with the time-out in --history: $(cat "$dir/hung.history")"
  grep -q "^  verdict: NO RESULT$" "$dir/hung.history" && ! grep -q "FAIL\|: fail" "$dir/hung.history" ||
    fail "valve hangs on close: --history: $(cat "$dir/hung.history")"
  echo "valve hangs on close: exit 3, $took s after the close began"
else
  kill -KILL "$pid" 2>/dev/null
  fail "valve hangs on close: the close never began: $(cat "$dir/hung.err")"
fi
"$dir/valve" close  # by hand, as told

# Ctrl+C while the valve's open hangs, with the default limit of 60 s: 130 within 5 s (the
# open ended, one close of 3 s), the run aborted, nothing of the valve left. A close that
# works closes the valve after the stop; one that hangs too leaves the operator told.
for hang in "open" "open close"; do
  echo "$hang" >"$dir/hang"
  : >"$dir/hang.pids"
  : >"$dir/valve.log"
  serial="SN-STOP-${hang// /-}" what="Ctrl+C, the valve hanging on ${hang/ / and }"
  hung "$serial" "$serial-2"
  "$verify" --plan "$(plan stop-open standing 2 3600:2)" "${hung_args[@]}" \
    >/dev/null 2>"$dir/stop-open.err" </dev/null &
  pid=$!
  if waits_for "$dir/hang.pids" "^open "; then
    sleep 0.5
    stopped_at="$(now)"
    kill -INT "$pid"
    wait "$pid"
    status=$?
    took="$(since "$stopped_at")"
    [ "$status" -eq 130 ] || fail "$what: exit status $status, expected 130"
    awk -v t="$took" 'BEGIN { exit !(t <= 5) }' || fail "$what: ended $took s after the signal"
    "$verify" --history "$serial" --db "$db" >"$dir/stop-open.history" 2>&1
    grep -q ": aborted (stopped" "$dir/stop-open.history" ||
      fail "$what: the run is not aborted: $(cat "$dir/stop-open.history")"
    left="$(valve_left)"
    [ -z "$left" ] || fail "$what: left running: $left"
    if [ "$hang" = open ]; then
      [ "$(cat "$dir/valve.log")" = close ] || fail "$what: not closed after the stop: $(cat "$dir/valve.log")"
      ! grep -q "may still be open" "$dir/stop-open.err" ||
        fail "$what: told it may be open, though its close worked"
    else
      grep -q "the valve may still be open: close it by hand" "$dir/stop-open.err" ||
        fail "$what: not told to close the valve by hand: $(cat "$dir/stop-open.err")"
    fi
    echo "$what: exit $status $took s after the signal"
  else
    kill -KILL "$pid" 2>/dev/null
    fail "$what: the open never began: $(cat "$dir/stop-open.err")"
  fi
  "$dir/valve" close
done

# The reference lost mid-point (its own meter-sim on a terminal of its own, following the same
# flow file, stopped with SIGSTOP while the volume passes), with no retry left: the bench's
# fault, so no meter failed anywhere — not on the console, not in a certificate, not in the
# history — and the status is 3.
"$sim" --link "$dir/ref" --meters 1:9 --series --flow-file "$dir/flow" \
  >"$dir/ref-sim.out" 2>"$dir/ref-sim.err" &
ref_pid=$!
for _ in $(seq 100); do [ -e "$dir/ref" ] && break; sleep 0.05; done
printf 'name = "lost"\nmpe_percent = 2\nreference_uncertainty_percent = 0.1\n[[point]]\nflow_l_h = 3600\nvolume_l = 20\nretries = 0\n' \
  >"$dir/lost.toml"
"$verify" --plan "$dir/lost.toml" --device "$dir/tty@1:1=SN-LOST-A" --device "$dir/tty@1:2=SN-LOST-B" \
  --reference "$dir/ref@1:9=REF-7" --valve "$dir/valve" --db "$db" --certificates "$dir/lost-certs" \
  --lang ru >"$dir/lost.out" 2>"$dir/lost.err" </dev/null &
pid=$!
if waits_for "$dir/lost.err" "point 1 of 1 .*of 20 L"; then
  kill -STOP "$ref_pid"
  wait "$pid"
  status=$?
  kill -CONT "$ref_pid"
  [ "$status" -eq 3 ] || fail "reference lost: exit status $status, expected 3: $(cat "$dir/lost.err")"
  [ "$(grep -c '^  verdict: NO RESULT$' "$dir/lost.out")" -eq 2 ] ||
    fail "reference lost: not NO RESULT for both meters: $(cat "$dir/lost.out")"
  ! grep -q "FAIL" "$dir/lost.out" "$dir/lost.err" || fail "reference lost: a failure was said"
  grep -q "reference lost" "$dir/lost.out" || fail "reference lost: the reason is not given"
  for serial in SN-LOST-A SN-LOST-B; do
    page="$(ls "$dir/lost-certs/$serial"_*.html 2>/dev/null | head -n 1)"
    if [ -z "$page" ]; then
      fail "reference lost: no certificate of $serial"
    else
      grep -q "НЕТ РЕЗУЛЬТАТА" "$page" || fail "reference lost: $page does not say НЕТ РЕЗУЛЬТАТА"
      ! grep -q '<span class="word">НЕ ГОДЕН\|verdict-word fail' "$page" ||
        fail "reference lost: $page says the meter failed"
      grep -q "REF-7" "$page" || fail "reference lost: $page lacks the reference's serial number"
      grep -q "эталон потерян" "$page" || fail "reference lost: $page lacks the reason in Russian"
    fi
    "$verify" --history "$serial" --db "$db" >"$dir/lost.history" 2>&1
    grep -q "^  verdict: NO RESULT" "$dir/lost.history" || fail "reference lost: --history of $serial: $(cat "$dir/lost.history")"
    ! grep -q "FAIL\|: fail" "$dir/lost.history" || fail "reference lost: --history of $serial says fail"
  done
  echo "reference lost: exit 3, NO RESULT on the console, the certificates and the history"
else
  kill -KILL "$pid" 2>/dev/null
  fail "reference lost: never reached the volume: $(cat "$dir/lost.err")"
fi
kill "$ref_pid" 2>/dev/null
wait "$ref_pid" 2>/dev/null

# Without --valve, nothing to answer the prompts: refused at the start.
"$verify" --plan "$dir/standing.toml" --device "$dir/tty@1:1=X" --reference "$dir/tty@1:3" --db "$db" \
  >/dev/null 2>"$dir/noinput.err" </dev/null
status=$?
[ "$status" -eq 2 ] || fail "no --valve and no input: exit status $status, expected 2"
grep -q "standard input has ended" "$dir/noinput.err" || fail "no --valve and no input: $(cat "$dir/noinput.err")"

# Without --valve, a script answers the prompts: a serial scanned, Enter to open and close.
: >"$dir/prompted.err"
printf 'SN-TYPED\n\n\n\n\n' | "$verify" --plan "$(plan prompted standing 2 3600:2)" \
  --device "$dir/tty@1:1" --reference "$dir/tty@1:3" --db "$db" >/dev/null 2>>"$dir/prompted.err" &
pid=$!
# The operator's "valve" is the flow file, worked beside the prompts.
answer_valve() {
  local n=0
  while kill -0 "$pid" 2>/dev/null; do
    local opens closes
    opens="$(grep -c 'open the valve' "$dir/prompted.err")"
    closes="$(grep -c 'close the valve' "$dir/prompted.err")"
    if [ "$opens" -gt "$closes" ]; then echo 3600 >"$dir/flow.new"; else echo 0 >"$dir/flow.new"; fi
    mv "$dir/flow.new" "$dir/flow"
    sleep 0.02
    n=$((n + 1))
  done
}
answer_valve
wait "$pid"
status=$?
[ "$status" -eq 0 ] || fail "prompted run: exit status $status: $(cat "$dir/prompted.err")"
grep -q "serial number of $dir/tty@1:1" "$dir/prompted.err" || fail "prompted run: the serial was not asked"
"$verify" --history SN-TYPED --db "$db" | grep -q ": finished$" || fail "prompted run: not stored under its scanned serial"

# --db: a folder that is not there is refused, not made; the default store's folder is made.
without_db=()
for a in "${common[@]}"; do [ "$a" = --db ] || [ "$a" = "$db" ] || without_db+=("$a"); done
"$verify" --plan "$dir/standing.toml" "${without_db[@]}" --db "$dir/no-such/results.sqlite" \
  >/dev/null 2>"$dir/nofolder.err" </dev/null
status=$?
[ "$status" -eq 2 ] || fail "--db in a missing folder: exit status $status, expected 2"
grep -q "the folder $dir/no-such does not exist" "$dir/nofolder.err" || fail "--db in a missing folder: $(cat "$dir/nofolder.err")"
[ ! -e "$dir/no-such" ] || fail "--db in a missing folder: the folder was made"
# (A meter that does not answer ends the run once the store is open.)
XDG_DATA_HOME="$dir/xdg" "$verify" --plan "$dir/standing.toml" --device "$dir/tty@9:9=UNUSED" \
  --reference "$dir/tty@1:3" --valve "$dir/valve" >/dev/null 2>"$dir/default.err" </dev/null
[ -f "$dir/xdg/tarvemo-qvt-stream/results.sqlite" ] || fail "the default store was not made in its folder: $(cat "$dir/default.err")"

# --db with a password, or of a scheme that is no store: refused (2), nothing shown, no file.
mkdir "$dir/cwd"
for name in 'host=db1 password=Hunter2-secret dbname=qvt' 'POSTGRESQL://me:Hunter2-secret@db1/qvt' \
            'postgressql://me:Hunter2-secret@db1/qvt'; do
  (cd "$dir/cwd" && "$verify" --history SN-PLUS --db "$name" >"$dir/secret.out" 2>&1 </dev/null)
  status=$?
  [ "$status" -eq 2 ] || fail "--db '$name': exit status $status, expected 2"
  ! grep -q "Hunter2" "$dir/secret.out" || fail "--db '$name': the password was shown: $(cat "$dir/secret.out")"
  [ -z "$(ls -A "$dir/cwd")" ] || fail "--db '$name': made $(ls -A "$dir/cwd")"
done

[ "$failures" -eq 0 ] && echo "qvt-verify against the bench line: all checks passed"
exit $((failures > 0))
