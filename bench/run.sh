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
# The service again over a shared PostgreSQL database, one process and two
# (fewer sessions: every sign-in there is a few database round trips).
if [ -x "$dir/bench/bench_service" ]; then
  "$dir/bench/bench_service" --db postgresql --sessions 4000 --rate 4
  "$dir/bench/bench_service" --db postgresql --instances 2 --sessions 4000 --rate 4
fi
[ "$found" = 1 ] || echo "no benchmarks built yet"
