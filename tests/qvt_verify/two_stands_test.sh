#!/usr/bin/env bash
# Two stands, one server: two qvt-verify processes, each with its own local database and its
# own meter-sim bench line, send their results to one PostgreSQL server (a temporary one,
# started here by pg-scratch as an unprivileged user); the server is stopped during their runs
# and started again.
#   two_stands_test.sh QVT_VERIFY METER_SIM PG_SCRATCH
# Checks: both runs go on while the server is away and end with every result on the server,
# each once; a run that ends while the server is away keeps its results at the stand, says how
# many are not yet sent, and --sync sends them; --history on the server shows the runs of
# every station, each once; a password in the server's name is refused and never printed.
set -uo pipefail
verify=$1 sim=$2 scratch=$3
if [ ! -x /usr/lib/postgresql/15/bin/postgres ] || ! command -v psql >/dev/null; then
  echo "SKIP: PostgreSQL 15 (server binaries in /usr/lib/postgresql/15/bin, psql) is not" \
    "installed: scripts/deps.sh installs postgresql-15"
  exit 77
fi
dir="$(mktemp -d)"
pids=()
cleanup() {
  exec 7>&- 2>/dev/null  # pg-scratch stops its server when its input ends
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
waits_for() {  # waits_for FILE TEXT [SECONDS]: until the text is in the file
  local tries=$((${3:-30} * 20))
  for _ in $(seq "$tries"); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

# The server: pg-scratch reads "stop" and "start" on its input and says "stopped"/"started".
mkfifo "$dir/server.in"
"$scratch" <"$dir/server.in" >"$dir/server.out" 2>"$dir/server.err" &
pids+=($!)
exec 7>"$dir/server.in"
waits_for "$dir/server.out" "postgresql://" 120 ||
  { echo "FAIL: no server: $(cat "$dir/server.err")"; exit 1; }
uri="$(grep -m 1 -o 'postgresql://[^ ]*' "$dir/server.out")"
declare -A answered=([stop]=0 [start]=0)
server() {  # server stop|start: and waits until it has (pg-scratch answers "stopped"/"started")
  echo "$1" >&7
  answered[$1]=$((answered[$1] + 1))
  local want=${answered[$1]}
  for _ in $(seq 1200); do
    [ "$(grep -c "^$1" "$dir/server.out")" -ge "$want" ] && return 0
    sleep 0.05
  done
  fail "the server did not $1: $(tail -n 3 "$dir/server.err")"
}
sql() { psql "$uri" -X -A -t -q -c "$1"; }

# A stand: its own bench line (two meters and a reference in series), valve, local database.
stand() {  # stand NAME ERROR1 ERROR2
  local s="$dir/$1"
  mkdir -p "$s"
  cat >"$s/valve" <<VALVE
#!/bin/sh
case "\$1" in
  open) echo "\$2" >"$s/flow.new" && mv "$s/flow.new" "$s/flow" ;;
  close) echo 0 >"$s/flow.new" && mv "$s/flow.new" "$s/flow" ;;
  *) exit 2 ;;
esac
echo "\$*" >>"$s/valve.log"
VALVE
  chmod +x "$s/valve"
  echo 0 >"$s/flow"
  "$sim" --link "$s/tty" --meters 1:1,1:2,1:3 --series --flow-file "$s/flow" \
    --error "1:1=0:$2" --error "1:2=0:$3" >"$s/sim.out" 2>"$s/sim.err" &
  pids+=($!)
  for _ in $(seq 100); do [ -e "$s/tty" ] && break; sleep 0.05; done
  [ -e "$s/tty" ] || { echo "FAIL: meter-sim made no terminal: $(cat "$s/sim.err")"; exit 1; }
}
stand a 0.8 -1.7
stand b -0.4 1.1

printf 'name = "three points"\nmethod = "standing"\nmpe_percent = 2\n' >"$dir/plan.toml"
printf 'reference_uncertainty_percent = 0.1\n' >>"$dir/plan.toml"
for p in 36000:20 24000:20 18000:10; do
  printf '[[point]]\nflow_l_h = %s\nvolume_l = %s\n' "${p%%:*}" "${p##*:}" >>"$dir/plan.toml"
done

run() {  # run STAND SERIAL1 SERIAL2: qvt-verify in the background, its pid in $run_pid
  local s="$dir/$1"
  : >"$s/valve.log"
  "$verify" --plan "$dir/plan.toml" --device "$s/tty@1:1=$2" --device "$s/tty@1:2=$3" \
    --reference "$s/tty@1:3" --valve "$s/valve" --station "stand-$1" --operator tester \
    --db "$uri" --local-db "$s/results.sqlite" >"$s/run.out" 2>"$s/run.err" </dev/null &
  run_pid=$!
}

# 1. Both stands at once; the server goes away after stand a's first point and comes back
# after both have passed their second.
run a SA1 SA2
a_pid=$run_pid
run b SB1 SB2
b_pid=$run_pid
waits_for "$dir/a/valve.log" "^close" 60 || fail "stand a: no point ended"
server stop
for s in a b; do
  for _ in $(seq 1200); do [ "$(grep -c '^close' "$dir/$s/valve.log")" -ge 2 ] && break; sleep 0.05; done
done
server start
wait "$a_pid"; a_status=$?
wait "$b_pid"; b_status=$?
for s in a b; do
  status_var="${s}_status"
  [ "${!status_var}" -eq 0 ] || fail "stand $s: exit status ${!status_var}: $(cat "$dir/$s/run.err")"
  grep -q "every result is on the server" "$dir/$s/run.err" ||
    fail "stand $s: its results did not all reach the server: $(cat "$dir/$s/run.err")"
done
# Every result once: 2 stands x 2 meters x 3 points, and each key once.
[ "$(sql 'SELECT count(*) FROM point_result')" = 12 ] ||
  fail "the server holds $(sql 'SELECT count(*) FROM point_result') point results, expected 12"
[ "$(sql 'SELECT count(DISTINCT (run_id, meter_no, point_index, repeat_no)) FROM point_result')" = 12 ] ||
  fail "a point result is on the server twice"
[ "$(sql "SELECT count(*) FROM run WHERE status = 'finished'")" = 2 ] ||
  fail "the server does not hold both runs finished: $(sql 'SELECT station, status FROM run')"

# 2. Stand b verifies SA1 (moved from stand a) while the server is away until after the run:
# the run ends normally, says how much is not yet sent; --sync sends it once the server is back.
server stop
run b SA1 SB3
wait "$run_pid"; status=$?
[ "$status" -eq 0 ] || fail "stand b, server away: exit status $status: $(cat "$dir/b/run.err")"
grep -q "6 point results (.*) not yet sent to the server" "$dir/b/run.err" ||
  fail "stand b did not say what is not yet sent: $(cat "$dir/b/run.err")"
"$verify" --sync --db "$uri" --local-db "$dir/b/results.sqlite" >"$dir/sync-down.out" 2>&1
[ $? -eq 1 ] || fail "--sync with the server away did not end with 1: $(cat "$dir/sync-down.out")"
server start
"$verify" --sync --db "$uri" --local-db "$dir/b/results.sqlite" >"$dir/sync.out" 2>&1 ||
  fail "--sync: $(cat "$dir/sync.out")"
grep -q "the server has every result" "$dir/sync.out" || fail "--sync did not say it sent all: $(cat "$dir/sync.out")"
"$verify" --sync --db "$uri" --local-db "$dir/a/results.sqlite" 2>&1 | grep -q "nothing to send" ||
  fail "--sync of stand a found something left to send"
[ "$(sql 'SELECT count(*) FROM point_result')" = 18 ] ||
  fail "after --sync the server holds $(sql 'SELECT count(*) FROM point_result') point results, expected 18"

# 3. The history on the server: SA1's runs at both stations, each once, finished.
"$verify" --history SA1 --db "$uri" --local-db "$dir/a/results.sqlite" >"$dir/history.out" 2>&1 ||
  fail "--history on the server: $(cat "$dir/history.out")"
[ "$(grep -c ': finished$' "$dir/history.out")" -eq 2 ] || fail "--history SA1 does not show two runs: $(cat "$dir/history.out")"
grep -q "station stand-a," "$dir/history.out" && grep -q "station stand-b," "$dir/history.out" ||
  fail "--history SA1 does not show both stations: $(cat "$dir/history.out")"
[ "$(grep -c '^  point ' "$dir/history.out")" -eq 6 ] || fail "--history SA1 does not show its six points once each"
# Stand a's own file knows only its own run of SA1; with the server away it says so.
server stop
"$verify" --history SA1 --db "$uri" --local-db "$dir/a/results.sqlite" >"$dir/history-local.out" 2>&1
grep -q "only this stand's own" "$dir/history-local.out" && [ "$(grep -c ': finished$' "$dir/history-local.out")" -eq 1 ] ||
  fail "--history with the server away: $(cat "$dir/history-local.out")"

# 4. A password in the server's name: refused before anything is done, and never printed.
"$verify" --history SA1 --db "postgresql://tester:S3cret-word@127.0.0.1:1/qvt" >"$dir/password.out" 2>&1
[ $? -eq 2 ] || fail "a password in the URI was not refused with status 2"
grep -q "password" "$dir/password.out" || fail "the refusal does not say why: $(cat "$dir/password.out")"
! grep -q "S3cret-word" "$dir/password.out" || fail "the password was printed"

[ "$failures" -eq 0 ] && echo "two stands, one server: every result once, history of every station"
exit $((failures > 0))
