#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"

"$root/scripts/deps.sh"

step() { printf '\n=== %s ===\n' "$*"; }

werror=OFF
if [ -n "${CI:-}" ]; then werror=ON; fi

step "Build and test"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVT_WERROR=$werror >/dev/null
cmake --build "$root/build" --parallel "$jobs"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

step "Fuzz decoding and field conversion"
CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQVT_FUZZ=ON -DQVT_BUILD_GUI=OFF -DQVT_BUILD_TESTS=OFF -DQVT_WERROR=$werror >/dev/null
cmake --build "$root/build-fuzz" --parallel "$jobs"
ctest --test-dir "$root/build-fuzz" -L fuzz --output-on-failure
