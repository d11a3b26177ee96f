# Shared by the bench scripts: where things are, the machine, medians, Xvfb.
bench_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
repo_dir="$(cd "$bench_dir/.." && pwd)"

# The build directory of a kind: release (default), asan, tsan.
build_dir_of() {
  case "${1:-release}" in
    release) echo "${QVT_BENCH_BUILD:-/work/build-bench}" ;;
    asan) echo "${QVT_BENCH_BUILD_ASAN:-/work/build-bench-asan}" ;;
    tsan) echo "${QVT_BENCH_BUILD_TSAN:-/work/build-bench-tsan}" ;;
    *) echo "unknown build kind $1" >&2; return 2 ;;
  esac
}

machine_line() {
  printf 'machine: nproc=%s cpu="%s" kernel=%s load="%s"\n' "$(nproc)" \
    "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')" "$(uname -r)" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
}

# Median of the numbers on standard input, one a line.
median() { sort -g | awk '{v[NR]=$1} END {if (NR==0) print "nan"; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

# Runs "$@" on a fresh Xvfb display (xvfb-run picks a free one).
on_xvfb() { xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"; }

need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (see bench/README.md)" >&2; exit 2; }
  done
}

# Sanitizer runs: reports go to the error output and end the run with a failure status; the
# suppressions cover only what lies inside Qt and libdbus (see the files).
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=0:exitcode=66 suppressions=$bench_dir/../tests/tsan.supp}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$bench_dir/../tests/lsan.supp:print_suppressions=0}"
