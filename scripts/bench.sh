#!/usr/bin/env bash
# Builds the benchmarks in Release and prints every figure of the README's
# performance section, ratios included, from one run; then the instruction
# counts, which callgrind gives the same on a busy machine as on an idle one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"

"$root/scripts/deps.sh"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVO_BUILD_TESTS=OFF
cmake --build "$build" --target halvo_bench ring_workload

"$build/bench/halvo_bench" --benchmark_min_time=0.2 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
echo
"$root/bench/callgrind.sh" "$build"
