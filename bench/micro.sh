#!/bin/sh
# Builds the micro-benchmarks (Release, in $BUILD, by default build-bench beside the source
# tree) and runs each of them once, one after the other: the console table of each, and its
# figures as JSON in bench/results/micro/. Extra arguments go to every program, e.g.
# `bench/micro.sh --benchmark_min_time=0.5` or `bench/micro.sh --benchmark_filter=Signed`.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD:-$(dirname "$root")/build-bench}  # outside the source tree
programs="bench_shared bench_framing bench_aws_codec bench_speech bench_consumer vqx_aws_clients_bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" --target $programs
mkdir -p "$here/results/micro"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for program in $programs; do
    echo "== $program"
    "$build/bench/$program" --benchmark_min_time=0.2 \
        --benchmark_out="$here/results/micro/$program.json" --benchmark_out_format=json "$@"
done
