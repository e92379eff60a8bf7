#!/usr/bin/env bash
# Counts instructions per push+pull with callgrind: in all, and outside the
# functions that copy samples (memcpy and its kin).
# Usage: bench/callgrind.sh BUILD_DIR
set -euo pipefail
build=${1:-build/test}
tool="$build/bench/ring_workload"
blocks=20000
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

printf "%-6s %6s %14s %14s\n" kind n "Ir per block" "outside copies"
for kind in ring cursor jack spsc; do
    for n in 64 256 1024; do
        valgrind --tool=callgrind --callgrind-out-file="$tmp/out" --toggle-collect='*runWorkload*' \
                 "$tool" "$kind" "$n" "$blocks" >/dev/null 2>&1
        # awk reads to the end: leaving early would kill callgrind_annotate with
        # SIGPIPE, which pipefail turns into the end of this script. Without
        # annotated source, only function lines name memcpy.
        total=$(callgrind_annotate --auto=no --threshold=100 "$tmp/out" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); t = $1 } END { print t + 0 }')
        copies=$(callgrind_annotate --auto=no --threshold=100 "$tmp/out" 2>/dev/null \
                 | awk '/mem(cpy|move)/ { gsub(",", "", $1); s += $1 } END { print s + 0 }')
        awk -v k="$kind" -v n="$n" -v t="$total" -v c="$copies" -v b="$blocks" \
            'BEGIN { printf "%-6s %6d %14.1f %14.1f\n", k, n, t / b, (t - c) / b }'
    done
done
