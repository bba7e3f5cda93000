#!/bin/sh
# Builds the daemon, the emulator and bench_load (Release, in $BUILD, by default build-bench
# beside the source tree), then runs the load sweep and writes bench/results/latest.json.
# Extra arguments go to bench_load, e.g. `bench/load.sh --streams 500 --seconds 20`.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD:-$(dirname "$root")/build-bench}  # outside the source tree
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_load vqxgated localaws
mkdir -p "$here/results"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$build/bench/bench_load" --json "$here/results/latest.json" "$@"
