#!/usr/bin/env bash
# Installs what is missing, builds a Release into build/ and starts the tool.
#   scripts/run.sh          the tool
#   scripts/run.sh --demo   the virtual metering device and the tool side by side
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVT_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build" --parallel

exec "$root/build/bin/tarvemo-qvt-stream"
