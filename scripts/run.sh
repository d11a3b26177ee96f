#!/usr/bin/env bash
# Installs what is missing for building and running (not the test tool chain), builds a
# Release of the tool into build/ and starts it.
#   scripts/run.sh          the tool
#   scripts/run.sh --demo   the virtual metering device and the tool side by side
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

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
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${tests[@]}" >/dev/null
cmake --build "$root/build" --parallel "$(nproc)" --target tarvemo-qvt-stream meter-sim

if [ "$demo" -eq 0 ]; then
  exec "$root/build/bin/tarvemo-qvt-stream"
fi

link="${TMPDIR:-/tmp}/ttyMETER"
"$root/build/bin/meter-sim" --link "$link" >/dev/null &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -L "$link" ] && break; sleep 0.05; done
echo "Virtual metering device (Sku 1, Adr 1) on $link"
echo "Type $link into \"Порт:\", press \"Подключить\", then any service button."
"$root/build/bin/tarvemo-qvt-stream"
