#!/usr/bin/env bash
# Results on a PostgreSQL server, against a temporary one that pg-scratch starts (an
# unprivileged server in a temporary folder on a free port) and stops at the end:
#   results_server.sh [STANDS RESULTS BACKLOG LATENCY]   (default 20 1000 10000 1000)
#     stands   STANDS stands at once, each its own local store forwarding to the server, each
#              one run of RESULTS point results: how many arrived, how many distinct, the time
#     backlog  BACKLOG results written at a stand with nothing sending, then drained: the time
#     latency  a run of LATENCY results: store_point's time with the stand's store alone and
#              with forwarding to a server that is up, refusing, silent
# Build kind as QVT_BENCH_BUILD (default /work/build-bench; any tree built with
# -DQVT_BUILD_BENCH=ON -DQVT_BUILD_TESTS=ON that has bench_results_server and pg-scratch).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="$(build_dir_of release)"
bench="$build/bin/bench_results_server"
scratch="$build/bin/pg-scratch"
[ -x "$bench" ] && [ -x "$scratch" ] ||
  { echo "build bench_results_server and pg-scratch in $build first" >&2; exit 2; }
stands="${1:-20}" results="${2:-1000}" backlog="${3:-10000}" latency="${4:-1000}"

# pg-scratch as a coprocess: its first line is the URI; its standard input closed stops it.
coproc PG { exec "$scratch"; }
pg_pid=$PG_PID
cleanup() {
  exec {PG[1]}>&- 2>/dev/null || true
  wait "$pg_pid" 2>/dev/null || true
}
trap cleanup EXIT
read -r -t 120 uri <&"${PG[0]}" || { echo "pg-scratch gave no URI" >&2; exit 1; }
case "$uri" in postgresql://*) ;; *) echo "pg-scratch: $uri" >&2; exit 1 ;; esac

machine_line
echo "server: $uri ($(pg_config --version 2>/dev/null || echo 'PostgreSQL'))"
status=0
echo "== $bench stands URI $stands $results"
"$bench" stands "$uri" "$stands" "$results" || status=1
echo "uptime: $(uptime)"
echo "== $bench backlog URI $backlog"
"$bench" backlog "$uri" "$backlog" || status=1
echo "uptime: $(uptime)"
echo "== $bench latency URI $latency"
"$bench" latency "$uri" "$latency" || status=1
echo "uptime: $(uptime)"
exit "$status"
