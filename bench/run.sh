#!/usr/bin/env bash
# Runs every benchmark in the build directory and prints one line per figure.
set -euo pipefail
dir=${1:-build/release}
found=0
for b in "$dir"/bench/bench_*; do
  [ -x "$b" ] || continue
  found=1
  "$b"
done
[ "$found" = 1 ] || echo "no benchmarks built yet"
