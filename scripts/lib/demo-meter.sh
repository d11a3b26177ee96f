# shellcheck shell=bash
# Sourced by scripts/run.sh: the virtual meter of a demonstration, on a link of the run's own.
#   demo_meter_start METER_SIM [TIMEOUT_S]
# Starts METER_SIM --link DIR/ttyMETER in the background, DIR a new folder of this run only
# (under $XDG_RUNTIME_DIR when it is usable, else under $TMPDIR or /tmp), and returns once
# meter-sim runs and the link leads to its terminal. Sets demo_link, demo_dir and demo_pid.
# Status 1, with the reason and what meter-sim printed on the error output, when meter-sim
# ended or no live link came within TIMEOUT_S seconds (default 10).
#   demo_meter_stop
# Stops meter-sim and removes the folder; does nothing the second time.
demo_meter_start() {
  local sim="$1" timeout="${2:-10}" base="${XDG_RUNTIME_DIR:-}"
  if [ -z "$base" ] || [ ! -d "$base" ] || [ ! -w "$base" ]; then base="${TMPDIR:-/tmp}"; fi
  demo_pid=""
  demo_dir="$(mktemp -d "$base/qvt-demo.XXXXXX")" || {
    echo "demo: cannot make a folder for the meter's link under $base" >&2
    return 1
  }
  demo_link="$demo_dir/ttyMETER"
  "$sim" --link "$demo_link" </dev/null >"$demo_dir/meter-sim.out" 2>&1 &
  demo_pid=$!
  local tries=$((timeout * 20)) status
  while :; do
    # -c follows the link: it is live only when it leads to a terminal.
    if [ -L "$demo_link" ] && [ -c "$demo_link" ] && kill -0 "$demo_pid" 2>/dev/null; then
      return 0
    fi
    if ! kill -0 "$demo_pid" 2>/dev/null; then
      status=0
      wait "$demo_pid" 2>/dev/null || status=$?
      demo_pid=""
      echo "demo: meter-sim ended (status $status) before its terminal was ready:" >&2
      sed 's/^/  /' "$demo_dir/meter-sim.out" >&2
      return 1
    fi
    if [ "$tries" -le 0 ]; then
      echo "demo: after ${timeout} s meter-sim runs but $demo_link does not lead to a terminal" >&2
      return 1
    fi
    tries=$((tries - 1))
    sleep 0.05
  done
}

demo_meter_stop() {
  if [ -n "${demo_pid:-}" ]; then
    # meter-sim removes its link when it ends: it is stopped before its folder goes.
    kill "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
    demo_pid=""
  fi
  if [ -n "${demo_dir:-}" ]; then
    rm -rf -- "$demo_dir"
    demo_dir=""
  fi
}
