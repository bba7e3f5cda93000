#!/usr/bin/env bash
# Soak run (not part of CI): builds the daemon, the emulator and the soak program in
# build-soak, then drives them with mixed load for MINUTES (default 10), printing the
# daemon's resident memory, descriptors and threads every few seconds. Flat is the goal.
#   tests/faults/soak.sh [MINUTES] [--sample-seconds S] [--streams N]
set -euo pipefail
cd "$(dirname "$0")/../.."
minutes=${1:-10}
shift || true
cmake -S . -B build-soak -G Ninja -DVQX_BUILD_BENCH=OFF >/dev/null
cmake --build build-soak -j4 --target vqx_soak >/dev/null
exec build-soak/tests/faults/vqx_soak --minutes "$minutes" "$@"
