#!/usr/bin/env bash
# Longer runs of the libFuzzer targets in tests/fuzz (clang, ASan+UBSan), each for SECONDS
# on its checked-in seeds; prints libFuzzer's final statistics (number of executions).
#   bench/scripts/fuzz.sh [SECONDS]   (default 300; build dir QVT_BENCH_BUILD_FUZZ)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
seconds="${1:-300}"
build="${QVT_BENCH_BUILD_FUZZ:-/work/build-bench-fuzz}"
need clang++
machine_line
CXX=clang++ cmake -S "$repo_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQVT_FUZZ=ON -DQVT_BUILD_GUI=OFF -DQVT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target fuzz_decode fuzz_request >/dev/null
status=0
for target in fuzz_decode fuzz_request; do
  max_len=64; [ "$target" = fuzz_request ] && max_len=512
  corpus="$build/$target.bench-corpus"; artifacts="$build/$target.bench-artifacts"
  rm -rf "$corpus"; mkdir -p "$corpus" "$artifacts"
  echo "=== $target, $seconds s"
  if "$build/bin/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -max_len=$max_len -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$corpus" "$repo_dir/tests/fuzz/corpus/$target" >"$build/$target.log" 2>&1; then
    echo "no crash"
  else
    echo "FAILED: see $build/$target.log and $artifacts"; status=1
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|^#[0-9]+ *DONE' "$build/$target.log" || true
  echo "corpus: $(ls "$corpus" | wc -l) inputs"
done
exit $status
