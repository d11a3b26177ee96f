# shellcheck shell=bash
# Sourced by scripts that run a long build with its output in a log file.
#   report_progress PID LOG WHAT [INTERVAL]
# While the process PID runs, prints "WHAT: step N of M (log: LOG)" from the last "[N/M]"
# status line that ninja wrote to LOG: at most one line every INTERVAL seconds (default 60),
# and only when the step has moved since the last line. Returns when PID has ended, within
# a second; the caller then waits for PID for its status.
report_progress() {
  local pid="$1" log="$2" what="$3" interval="${4:-60}"
  local last_report=$SECONDS last_step="" step
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    [ $((SECONDS - last_report)) -ge "$interval" ] || continue
    last_report=$SECONDS
    # The end of the log is enough: ninja writes a status line for every step.
    step="$(tail -c 65536 "$log" 2>/dev/null | grep -aoE '^\[[0-9]+/[0-9]+\]' | tail -n 1 || true)"
    if [ -z "$step" ] || [ "$step" = "$last_step" ]; then continue; fi
    last_step="$step"
    step="${step#[}"
    step="${step%]}"
    echo "$what: step ${step%/*} of ${step#*/} (log: $log)"
  done
}
