#!/usr/bin/env bash
# Installs what is missing for building and running (not the test tool chain), builds a
# Release of the tool into build/ and starts it.
#   scripts/run.sh          the tool
#   scripts/run.sh --demo   the virtual metering device and the tool side by side
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/lib/generator.sh"

demo=0
case "${1:-}" in
  "") ;;
  --demo) demo=1 ;;
  *) echo "usage: scripts/run.sh [--demo]" >&2; exit 2 ;;
esac

"$root/scripts/deps.sh" --run
# A fresh tree is made without the tests (GoogleTest is not installed here); a tree that
# scripts/test.sh made keeps them.
tests=()
[ -f "$root/build/CMakeCache.txt" ] || tests=(-DQVT_BUILD_TESTS=OFF)
cmake -S "$root" -B "$root/build" -G "$(cmake_generator "$root/build")" -DCMAKE_BUILD_TYPE=Release \
  "${tests[@]}" >/dev/null
cmake --build "$root/build" --parallel "$(nproc)" --target tarvemo-qvt-stream meter-sim

if [ "$demo" -eq 0 ]; then
  exec "$root/build/bin/tarvemo-qvt-stream"
fi

# The meter's link is this run's own, in a folder of its own, and gone when the window is.
. "$root/scripts/lib/demo-meter.sh"
trap demo_meter_stop EXIT
demo_meter_start "$root/build/bin/meter-sim" || exit 1
echo "Virtual metering device (Sku 1, Adr 1) on $demo_link"
echo "Type $demo_link into \"Порт:\", press \"Подключить\", then any service button."
"$root/build/bin/tarvemo-qvt-stream"
