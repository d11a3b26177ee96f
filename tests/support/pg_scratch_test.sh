#!/usr/bin/env bash
# pg-scratch: prints its server's URI once the server takes connections, stops and starts it
# on the lines "stop" and "start", and ends (server stopped, folder removed) when its standard
# input ends; SIGTERM ends it the same way.
#   pg_scratch_test.sh PATH-TO-pg-scratch
set -euo pipefail
scratch="$1"
if [ ! -x /usr/lib/postgresql/15/bin/postgres ]; then
  echo "skipped: PostgreSQL 15 server binaries not found in /usr/lib/postgresql/15/bin:" \
    "scripts/deps.sh installs postgresql-15"
  exit 0
fi
fail() {
  echo "pg_scratch_test: $*" >&2
  exit 1
}
# The server takes a connection: a TCP connect to its port succeeds.
accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

coproc SCRATCH { exec "$scratch"; }
read -r -t 60 uri <&"${SCRATCH[0]}" || fail "no URI line"
[[ "$uri" =~ ^postgresql://postgres@127\.0\.0\.1:([0-9]+)/postgres$ ]] || fail "not a URI: $uri"
port="${BASH_REMATCH[1]}"
# Its folder, from the server's command line (-D FOLDER/data -p PORT).
folder="$(ps -eo args= | awk -v p="$port" '$0 ~ ("-p " p " ") {
  for (i = 1; i < NF; i++) if ($i == "-D") print $(i + 1) }' | head -n 1)"
folder="${folder%/data}"
[[ "$folder" == /tmp/qvt-pg-* ]] || fail "no server folder found for port $port: \"$folder\""
accepts "$port" || fail "the server does not take connections on $port"

echo stop >&"${SCRATCH[1]}"
read -r -t 60 answer <&"${SCRATCH[0]}" || fail "no answer to stop"
[ "$answer" = stopped ] || fail "stop answered \"$answer\""
if accepts "$port"; then fail "the stopped server still takes connections"; fi

echo start >&"${SCRATCH[1]}"
read -r -t 60 answer <&"${SCRATCH[0]}" || fail "no answer to start"
[ "$answer" = started ] || fail "start answered \"$answer\""
accepts "$port" || fail "the server started again does not take connections on $port"

# The end of its standard input ends it and its server.
pid="$SCRATCH_PID"
eval "exec ${SCRATCH[1]}>&-"
wait "$pid" || fail "pg-scratch ended with status $?"
if accepts "$port"; then fail "the server outlived pg-scratch"; fi
[ ! -e "$folder" ] || fail "its folder $folder was left behind"

# SIGTERM ends another one the same way.
coproc SECOND { exec "$scratch"; }
read -r -t 60 uri <&"${SECOND[0]}" || fail "no URI line from the second"
port="${uri##*:}"
port="${port%%/*}"
kill -TERM "$SECOND_PID"
wait "$SECOND_PID" || fail "pg-scratch ended by SIGTERM with status $?"
if accepts "$port"; then fail "the server outlived pg-scratch's SIGTERM"; fi
echo "pg-scratch: URI, stop, start, end of input and SIGTERM as promised"
