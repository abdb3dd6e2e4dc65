#!/usr/bin/env bash
# Runs every Google Benchmark program under <build>/bench.
set -euo pipefail
build=${1:?build dir}
shopt -s nullglob
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
