#!/usr/bin/env bash
# The robustness runs, each failing the script when its checks fail:
#   soak (10,000 requests at 50/s with meter-sim's random faults; --short: 500),
#   device-gone, log-removed, log-full, close-in-flight (in process, offscreen), and the
#   real program closed with reader tasks in flight (close_window.sh, under Xvfb).
#   bench/scripts/robustness.sh [release|asan|tsan] [--short]
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
kind="${1:-release}"
build="$(build_dir_of "$kind")"
count=10000
[ "${2:-}" = "--short" ] && count=500
bench="$build/bin/qvt_bench"
machine_line
echo "build: $build"
# Sanitizer runs: reports go to the error output and end the run with a failure status.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=0:exitcode=66 suppressions=$bench_dir/../tests/tsan.supp}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$bench_dir/../tests/lsan.supp:print_suppressions=0}"
failed=()
run() {
  local name="$1"; shift
  local err; err="$(mktemp /tmp/qvt-robust-XXXXXX)"
  echo "=== $name"
  "$@" 2>"$err"
  local status=$?
  local reports
  reports=$(grep -cE 'ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|runtime error:' "$err")
  grep -vE 'XDG_RUNTIME_DIR|^Не удалось записать в лог-файл' "$err" | head -60
  echo "exit status $status, sanitizer reports $reports"
  [ "$status" -eq 0 ] && [ "$reports" -eq 0 ] || failed+=("$name")
  rm -f "$err"
}
run soak "$bench" soak --count "$count"
run device-gone "$bench" device-gone
run log-removed "$bench" log-removed
run log-full "$bench" log-full
run close-in-flight "$bench" close-in-flight
run close-window bash "$bench_dir/scripts/close_window.sh" "$kind" 5
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all robustness runs passed"
